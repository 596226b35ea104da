// The annotated mutex's waits and scoped release: the mutex must be held
// exactly when the analysis believes it is, or a guard would unlock it twice.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "platform/mutex.h"
#include "platform/srw_lock.h"

using quorvelin::platform::ConditionVariable;
using quorvelin::platform::ExclusiveLock;
using quorvelin::platform::Mutex;
using quorvelin::platform::MutexUnlock;
using quorvelin::platform::SharedLock;
using quorvelin::platform::SrwLock;

namespace {

using namespace std::chrono_literals;

// Whether another thread could take the mutex now (it lets go at once).
bool free_elsewhere(Mutex &mutex) {
    return std::async(std::launch::async,
                      [&mutex] {
                          if (!mutex.try_lock())
                              return false;
                          mutex.unlock();
                          return true;
                      })
        .get();
}

TEST(PlatformMutex, GuardHoldsForItsScopeOnly) {
    Mutex mutex;
    {
        std::lock_guard lock(mutex);
        EXPECT_FALSE(free_elsewhere(mutex));
    }
    EXPECT_TRUE(free_elsewhere(mutex));
    mutex.lock();
    {
        std::lock_guard adopted(mutex, std::adopt_lock);
        EXPECT_FALSE(free_elsewhere(mutex));
    }
    EXPECT_TRUE(free_elsewhere(mutex));
}

TEST(PlatformMutex, UnlockLetsOthersInForItsScopeAndTakesTheMutexBack) {
    Mutex mutex;
    std::lock_guard lock(mutex);
    {
        MutexUnlock unlocked(mutex);
        EXPECT_TRUE(free_elsewhere(mutex));
    }
    EXPECT_FALSE(free_elsewhere(mutex));
}

TEST(PlatformMutex, WaitReturnsWithTheMutexHeldWhenNotified) {
    Mutex mutex;
    ConditionVariable changed;
    bool ready = false;
    std::thread setter([&] {
        std::lock_guard lock(mutex);
        ready = true;
        changed.notify_one();
    });
    {
        std::lock_guard lock(mutex);
        while (!ready)
            changed.wait(mutex);
        EXPECT_FALSE(free_elsewhere(mutex));
    }
    setter.join();
    EXPECT_TRUE(free_elsewhere(mutex));
}

TEST(PlatformMutex, TimedWaitReportsTheDeadlineWithTheMutexHeld) {
    Mutex mutex;
    ConditionVariable changed;
    std::lock_guard lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() + 20ms;
    bool woken = true;
    while (woken)  // until the deadline, whatever wakes it early
        woken = changed.wait_until(mutex, deadline);
    EXPECT_GE(std::chrono::steady_clock::now(), deadline);
    EXPECT_FALSE(free_elsewhere(mutex));
}

TEST(PlatformMutex, TimedWaitReportsAWakeUpBeforeTheDeadline) {
    Mutex mutex;
    ConditionVariable changed;
    bool ready = false;
    std::thread setter;
    {
        std::lock_guard lock(mutex);
        setter = std::thread([&] {
            std::lock_guard lock(mutex);
            ready = true;
            changed.notify_one();
        });
        // A generous deadline: it only turns a lost wake-up into a failure.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        bool woken = true;
        while (!ready && woken)
            woken = changed.wait_until(mutex, deadline);
        EXPECT_TRUE(ready);
        EXPECT_TRUE(woken);
    }
    setter.join();
}

// True once flag is set, false if it stays clear for a minute (a deadline that
// only turns a thread shut out for good into a failure).
bool becomes_true(const std::atomic<bool> &flag) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!flag.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    return flag.load();
}

TEST(PlatformSrwLock, SharedHoldersMeetAndShutOutAnExclusiveOne) {
    SrwLock lock;
    std::atomic<bool> second_in{false};
    std::atomic<bool> exclusive_in{false};
    std::thread second;
    std::thread writer;
    {
        SharedLock first(lock);
        second = std::thread([&] {
            SharedLock hold(lock);
            second_in = true;
        });
        EXPECT_TRUE(becomes_true(second_in));
        writer = std::thread([&] {
            ExclusiveLock hold(lock);
            exclusive_in = true;
        });
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(exclusive_in.load());
    }
    EXPECT_TRUE(becomes_true(exclusive_in));
    second.join();
    writer.join();
}

}  // namespace
