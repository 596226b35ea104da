// SRW locks, the performance counter and Sleep.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/win32.h"

namespace {

// Runs the same contest on a lock set up by SRWLOCK_INIT and on one set up by InitializeSRWLock,
// as both must yield a working lock.
TEST(PlatformLocks, ExclusiveHoldersExcludeEveryoneElse) {
    SRWLOCK static_lock = SRWLOCK_INIT;
    SRWLOCK dynamic_lock;
    InitializeSRWLock(&dynamic_lock);
    for (SRWLOCK *lock : {&static_lock, &dynamic_lock}) {
        // Deliberately not atomic: if two exclusive holders overlapped, increments could be lost
        // and the total fall short of 4 * 20000 = 80000.
        long counter = 0;
        std::atomic<int> readers_inside{0};
        std::atomic<bool> overlap{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 20000; ++i) {
                    AcquireSRWLockExclusive(lock);
                    // Readers count themselves only while holding the lock shared, so a nonzero
                    // count seen here means a reader was inside together with the exclusive
                    // holder.
                    if (readers_inside.load() != 0)
                        overlap = true;
                    ++counter;
                    ReleaseSRWLockExclusive(lock);
                    AcquireSRWLockShared(lock);
                    ++readers_inside;
                    --readers_inside;
                    ReleaseSRWLockShared(lock);
                }
            });
        }
        for (auto &t : threads)
            t.join();
        EXPECT_EQ(counter, 80000);
        EXPECT_FALSE(overlap.load());
    }
}

}  // namespace
