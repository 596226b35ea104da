/*
 * Checks the two levels that buffers pass through: a cache per thread behind acquire_buffer and
 * release_buffer, and the shared pool behind acquire and release on BufferPool::instance(). What
 * the thread cache cannot answer or hold goes on to the pool, which stores blocks up to a settable
 * limit and frees the rest. The pool is one object for the whole process, so the fixture drains it
 * and sets its limit around each test. Cache work runs on short-lived threads, and pooled_count()
 * then tells where the blocks went.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <cstdint>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "config/config.h"
#include "pools/buffer_pool.h"

using namespace quorvelin::pools;

namespace {

// Each test starts from an empty pool with the default limit. Work that involves
// a thread cache runs on a new thread, whose cache starts empty and is handed
// back to the pool when the thread ends.
class PoolsBufferPool : public ::testing::Test {
protected:
    void SetUp() override {
        pool().drain();
        pool().set_max_pooled(512);
    }

    void TearDown() override {
        pool().drain();
        // The limit lives on in the shared instance after the test, so the configured value is put
        // back for whatever runs next in this process.
        pool().set_max_pooled(quorvelin::config::Config::instance().get(&quorvelin::config::ConfigRecord::buffer_pool_max));
    }

    // Static, like the helpers below, so that lambdas that capture nothing can call it from
    // another thread.
    static BufferPool &pool() { return BufferPool::instance(); }

    // Joins before returning, so the body may capture locals by reference, and the thread's cache
    // has already been handed back when the caller reads pooled_count().
    template <typename Body>
    static void on_new_thread(Body body) {
        std::thread(body).join();
    }

    // Takes the blocks straight from the pool, past the thread cache, and returns none in between,
    // so the result holds count distinct blocks.
    static std::vector<PooledBuffer *> acquire_from_pool(std::size_t count, std::uint64_t size) {
        std::vector<PooledBuffer *> blocks;
        for (std::size_t i = 0; i < count; ++i)
            blocks.push_back(pool().acquire(size));
        return blocks;
    }

    // Stores in vector order, so the last block of the vector is the most recently stored one.
    static void release_to_pool(const std::vector<PooledBuffer *> &blocks) {
        for (PooledBuffer *block : blocks)
            pool().release(block);
    }
};

// Capacity is the size rounded up to a power of two, with a floor of 4096: 0 and 1 give 4096, 4097
// gives 8192 and 65537 gives 131072.
TEST_F(PoolsBufferPool, NewBlocksHavePowerOfTwoCapacities) {
    const struct {
        std::uint64_t size;
        std::uint64_t capacity;
    } cases[] = {{0, 4096},      {1, 4096},       {4096, 4096},      {4097, 8192},
                 {65536, 65536}, {65537, 131072}, {1 << 20, 1 << 20}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        on_new_thread([&] {
            PooledBuffer *block = acquire_buffer(c.size);
            EXPECT_EQ(block->capacity, c.capacity);
            // Fills the whole capacity, not just the requested size, so the block must really be
            // as large as it claims.
            std::memset(block->data, 0xA5, block->capacity);
            release_buffer(block);
        });
        // The block reached the pool when the thread ended. Without this drain, the case of size 1
        // could be given the block made for size 0 instead of a new one.
        pool().drain();
    }
}

// One block is stored first, so a count of 1 after each failure shows that the throw neither took
// nor dropped it. 2^62 is already a power of two, so rounding leaves it in range and the
// allocation itself has to fail; the two sizes above 2^63 have no 64-bit power of two to round up
// to.
TEST_F(PoolsBufferPool, ImpossibleSizesThrowBadAllocAndKeepThePool) {
    pool().release(pool().acquire(4096));
    for (std::uint64_t size : {std::uint64_t{1} << 62, (std::uint64_t{1} << 63) + 1, UINT64_MAX}) {
        SCOPED_TRACE(size);
        EXPECT_THROW(pool().acquire(size), std::bad_alloc);
        EXPECT_THROW(acquire_buffer(size), std::bad_alloc);
        EXPECT_EQ(pool().pooled_count(), 1u);
    }
}

// The thread cache answers with the first block that is large enough, oldest
// first, and keeps the order of the others; -1 means the pool answered.
TEST_F(PoolsBufferPool, ThreadCacheIsFirstFit) {
    // In the third case, 5000 passes over index 0 (4096) and takes index 1 (65536), although the
    // 8192 block would fit more closely; the second 5000 then gets index 2. In the fourth, the
    // first 5000 takes index 0, the second passes over the 4096 block and takes index 2, and the
    // request for 1 gets index 1.
    const struct {
        const char *name;
        std::vector<std::uint64_t> cached;  // capacities, oldest first
        std::vector<std::uint64_t> requests;
        // One entry per request, each an index into cached.
        std::vector<int> answered_by;
    } cases[] = {
        {"large block cached first", {65536, 4096}, {100, 100}, {0, 1}},
        {"small block cached first", {4096, 65536}, {100, 100}, {0, 1}},
        {"first fitting block, not the best", {4096, 65536, 8192}, {5000, 5000}, {1, 2}},
        {"others keep their order", {65536, 4096, 65536}, {5000, 5000, 1}, {0, 2, 1}},
        {"nothing fits", {4096, 8192}, {8193, 4096}, {-1, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        on_new_thread([&] {
            std::vector<PooledBuffer *> cached;
            // The blocks are all taken before the first is released, so they are distinct and
            // enter the cache in the listed order.
            for (std::uint64_t capacity : c.cached)
                cached.push_back(pool().acquire(capacity));
            for (PooledBuffer *block : cached)
                release_buffer(block);

            // Answers are held until the last request is done; a block released earlier would
            // return to the cache and could answer a later request.
            std::vector<PooledBuffer *> answers;
            for (std::size_t i = 0; i < c.requests.size(); ++i) {
                PooledBuffer *block = acquire_buffer(c.requests[i]);
                answers.push_back(block);
                EXPECT_GE(block->capacity, c.requests[i]);
                // With -1 the block must differ from each cached one: 8193 exceeds both 4096 and
                // 8192, so the request has to go on to the pool.
                const int expected = c.answered_by[i];
                if (expected >= 0)
                    EXPECT_EQ(block, cached[static_cast<std::size_t>(expected)]) << "request " << i;
                else
                    for (PooledBuffer *other : cached)
                        EXPECT_NE(block, other) << "request " << i;
            }
            for (PooledBuffer *block : answers)
                release_buffer(block);
        });
        pool().drain();
    }
}

// A request selects the first class not below its size, and only that class is searched. With
// class 4096 empty and one block in class 8192, a request for 3000 lands on 4096 and gets a new
// block rather than the larger stored one, while 5000 lands on 8192 and gets big.
TEST_F(PoolsBufferPool, PoolLooksOnlyAtTheLowerBoundClass) {
    PooledBuffer *small = pool().acquire(4096);
    pool().release(small);
    ASSERT_EQ(pool().acquire(4096), small);  // class 4096 stays, now empty
    PooledBuffer *big = pool().acquire(8192);
    pool().release(big);

    PooledBuffer *fresh = pool().acquire(3000);
    EXPECT_NE(fresh, big);
    EXPECT_EQ(fresh->capacity, 4096u);
    EXPECT_EQ(pool().pooled_count(), 1u);
    EXPECT_EQ(pool().acquire(5000), big);
    release_to_pool({small, fresh, big});
}

// Blocks of one class come back last in, first out: after 0, 1 and 2 are stored, two requests get
// 2 and then 1, and block 0 is the one still counted.
TEST_F(PoolsBufferPool, PoolReturnsTheMostRecentlyStoredBlock) {
    const auto blocks = acquire_from_pool(3, 4096);
    release_to_pool(blocks);
    EXPECT_EQ(pool().acquire(1), blocks[2]);
    EXPECT_EQ(pool().acquire(1), blocks[1]);
    EXPECT_EQ(pool().pooled_count(), 1u);
    release_to_pool({blocks[2], blocks[1]});
}

// The first eight releases stay with the thread and leave the pool at 0. The ninth finds the cache
// full, so one block goes to the pool, and the end of the thread adds the other eight: 1 + 8 = 9.
TEST_F(PoolsBufferPool, ThreadCacheHoldsEightBlocksAndReturnsThemWhenTheThreadEnds) {
    on_new_thread([] {
        const auto blocks = acquire_from_pool(9, 4096);
        for (std::size_t i = 0; i < 8; ++i) {
            release_buffer(blocks[i]);
            EXPECT_EQ(pool().pooled_count(), 0u) << "release " << i;
        }
        release_buffer(blocks[8]);
        EXPECT_EQ(pool().pooled_count(), 1u);
    });
    EXPECT_EQ(pool().pooled_count(), 9u);
}

// The limit also holds for the hand-over at thread exit: of five cached blocks two are stored and
// three freed. The count of 0 before that shows that the blocks waited in the cache.
TEST_F(PoolsBufferPool, ThreadEndingWithAFullPoolFreesTheRest) {
    pool().set_max_pooled(2);
    on_new_thread([] {
        for (PooledBuffer *block : acquire_from_pool(5, 4096))
            release_buffer(block);
        EXPECT_EQ(pool().pooled_count(), 0u);
    });
    EXPECT_EQ(pool().pooled_count(), 2u);
}

// A thread-local constructed before the thread's cache was armed is destroyed
// after the cache has been handed back; what it releases then goes to the pool.
struct ReleasesAtThreadExit {
    std::vector<PooledBuffer *> blocks;
    ~ReleasesAtThreadExit() {
        for (PooledBuffer *block : blocks)
            release_buffer(block);
    }
};

TEST_F(PoolsBufferPool, BlocksReleasedAfterTheCacheWasHandedBackGoToThePool) {
    on_new_thread([] {
        // Must be constructed before the first release_buffer on this thread, because
        // thread-locals are destroyed in reverse order of construction. The two cached blocks are
        // then handed back first and these three released afterwards, which makes 5.
        thread_local ReleasesAtThreadExit late;
        late.blocks = acquire_from_pool(3, 4096);
        for (PooledBuffer *block : acquire_from_pool(2, 4096))
            release_buffer(block);
    });
    EXPECT_EQ(pool().pooled_count(), 5u);
}

TEST_F(PoolsBufferPool, ReleaseBeyondMaxPooledFreesTheBlock) {
    pool().set_max_pooled(3);
    release_to_pool(acquire_from_pool(4, 4096));
    EXPECT_EQ(pool().pooled_count(), 3u);
    // A null block is accepted and ignored, so the count does not move.
    pool().release(nullptr);
    EXPECT_EQ(pool().pooled_count(), 3u);
}

// A lower limit acts only on later releases. The four stored blocks stay, and it is the acquires
// that bring the count from 4 to 3 and later to 1, below the limit, where a release is stored
// again.
TEST_F(PoolsBufferPool, LoweringTheLimitFreesNothingAtOnce) {
    release_to_pool(acquire_from_pool(4, 4096));
    pool().set_max_pooled(2);
    EXPECT_EQ(pool().pooled_count(), 4u);

    pool().release(pool().acquire(4096));  // 3 stored, not below 2: freed
    EXPECT_EQ(pool().pooled_count(), 3u);
    const auto taken = acquire_from_pool(2, 4096);
    EXPECT_EQ(pool().pooled_count(), 1u);
    release_to_pool(taken);  // the first is stored, the second freed
    EXPECT_EQ(pool().pooled_count(), 2u);
}

// Draining an empty pool is allowed, and one drain reaches several classes: here 4096, 8192 and
// 131072, the last being 70000 rounded up.
TEST_F(PoolsBufferPool, DrainFreesEveryStoredBlock) {
    pool().drain();
    EXPECT_EQ(pool().pooled_count(), 0u);

    release_to_pool({pool().acquire(4096), pool().acquire(8192), pool().acquire(70000)});
    EXPECT_EQ(pool().pooled_count(), 3u);
    pool().drain();
    EXPECT_EQ(pool().pooled_count(), 0u);

    PooledBuffer *block = pool().acquire(8192);  // a new block
    EXPECT_EQ(block->capacity, 8192u);
    EXPECT_EQ(pool().pooled_count(), 0u);
    pool().release(block);
}

// Four threads each hold at most 16 blocks (held plus cached), so the 64 blocks
// stored beforehand always leave one in the pool for a thread that asks it: no
// block is made, none is lost, and none is handed to two threads at once.
TEST_F(PoolsBufferPool, ThreadsShareThePoolWithoutLosingOrSharingBlocks) {
    constexpr int thread_count = 4;
    // Twice the eight blocks a thread cache holds, so each round has to use the pool as well as
    // the cache.
    constexpr std::size_t blocks_per_thread = 16;
    release_to_pool(acquire_from_pool(thread_count * blocks_per_thread, 4096));
    std::barrier start(thread_count);
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        // The mark is captured by value because t changes while the threads run; the values 1 to 4
        // tell the threads apart.
        threads.emplace_back([&start, mark = static_cast<unsigned char>(t + 1)] {
            start.arrive_and_wait();
            for (int round = 0; round < 200; ++round) {
                std::vector<PooledBuffer *> blocks;
                for (std::size_t i = 0; i < blocks_per_thread; ++i) {
                    blocks.push_back(acquire_buffer(4096));
                    std::memset(blocks.back()->data, mark, 64);
                }
                for (PooledBuffer *block : blocks) {
                    const auto *bytes = static_cast<const unsigned char *>(block->data);
                    // A second thread holding the same block would write its own mark over these
                    // 64 bytes; the first and last of them are compared.
                    EXPECT_TRUE(bytes[0] == mark && bytes[63] == mark);
                    release_buffer(block);
                }
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    // The joined threads have handed back their caches, so the 64 blocks stored at the start must
    // all be counted again.
    EXPECT_EQ(pool().pooled_count(), std::uint64_t{thread_count * blocks_per_thread});
}

}  // namespace
