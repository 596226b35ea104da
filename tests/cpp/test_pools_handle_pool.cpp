/*
 * Exercises the process-wide HandlePool with nothing stored: a lookup answers
 * INVALID_HANDLE_VALUE, also after a discard or a drain, and the two limits read back as they were
 * set.
 */
#include <gtest/gtest.h>

#include "pools/handle_pool.h"

using namespace quorvelin::pools;

namespace {

// Nothing stores handles, so every operation meets an empty store.
TEST(PoolsHandlePool, EmptyStoreMissesAndDiscardsNothing) {
    HandlePool &pool = HandlePool::instance();
    const HandleKey keys[] = {
        make_handle_key("/data/file.txt", GENERIC_READ, OPEN_EXISTING),
        make_handle_key("/data//./file.txt", GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS),
        HandleKey{"", GENERIC_WRITE, CREATE_ALWAYS},
    };
    for (const HandleKey &key : keys) {
        EXPECT_EQ(pool.take_handle(key), INVALID_HANDLE_VALUE);
        pool.discard_key(key);
        EXPECT_EQ(pool.take_handle(key), INVALID_HANDLE_VALUE);
    }
    pool.drain_handles();
    for (const HandleKey &key : keys)
        EXPECT_EQ(pool.take_handle(key), INVALID_HANDLE_VALUE);
}

TEST(PoolsHandlePool, LimitsAreKeptAsGiven) {
    HandlePool &pool = HandlePool::instance();
    // The instance is shared with other tests in the process, so its limits are saved here and put
    // back at the end.
    const HandlePoolLimits before = pool.limits();
    // 2147483648 is one more than a signed 32-bit integer can hold, so a limit narrowed to that
    // type would not read back unchanged.
    const HandlePoolLimits cases[] = {{1, 1}, {64, 2048}, {2147483648ull, 2147483648ull}};
    for (const auto &limits : cases) {
        pool.set_limits(limits.max_per_key, limits.max_total);
        EXPECT_EQ(pool.limits().max_per_key, limits.max_per_key);
        EXPECT_EQ(pool.limits().max_total, limits.max_total);
    }
    pool.set_limits(before.max_per_key, before.max_total);
}

}  // namespace
