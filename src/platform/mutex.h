// std::mutex and std::condition_variable as the thread-safety analysis sees
// them (thread_annotations.h): libstdc++'s carry no capability attributes. Each
// call is inline and is the standard one, so the annotations cost nothing.
//
// A plain critical section is `std::lock_guard lock(mutex_);` (specialized
// below, so that the analysis knows what it holds); MutexUnlock lets go for
// a scope within one; waits take the mutex the caller holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.h"

namespace quorvelin::platform {

class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { native_.lock(); }
    void unlock() RELEASE() { native_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return native_.try_lock(); }

private:
    friend class ConditionVariable;

    std::mutex native_;
};

// Releases a held mutex for its scope and takes it back at the end.
class SCOPED_CAPABILITY MutexUnlock {
public:
    explicit MutexUnlock(Mutex &mutex) RELEASE(mutex) : mutex_(mutex) { mutex_.unlock(); }
    ~MutexUnlock() RELEASE() { mutex_.lock(); }
    MutexUnlock(const MutexUnlock &) = delete;
    MutexUnlock &operator=(const MutexUnlock &) = delete;

private:
    Mutex &mutex_;
};

// Waits release the caller's mutex and hold it again when they return, woken
// or not: callers wait in a loop on their own condition.
class ConditionVariable {
public:
    void wait(Mutex &mutex) REQUIRES(mutex) {
        std::unique_lock native(mutex.native_, std::adopt_lock);
        changed_.wait(native);
        native.release();  // still held: the caller's guard unlocks it
    }

    // False once the deadline has passed.
    template <typename Clock, typename Duration>
    bool wait_until(Mutex &mutex, const std::chrono::time_point<Clock, Duration> &deadline)
        REQUIRES(mutex) {
        std::unique_lock native(mutex.native_, std::adopt_lock);
        const bool woken = changed_.wait_until(native, deadline) == std::cv_status::no_timeout;
        native.release();
        return woken;
    }

    void notify_one() noexcept { changed_.notify_one(); }
    void notify_all() noexcept { changed_.notify_all(); }

private:
    std::condition_variable changed_;
};

}  // namespace quorvelin::platform

// The standard guard, for this mutex, as a scoped capability: the code keeps the
// usual `std::lock_guard lock(mutex_)`, and the analysis sees it hold the lock.
// It has the standard's members and meaning.
template <>
class SCOPED_CAPABILITY std::lock_guard<quorvelin::platform::Mutex> {
public:
    using mutex_type = quorvelin::platform::Mutex;

    explicit lock_guard(mutex_type &mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    lock_guard(mutex_type &mutex, std::adopt_lock_t) REQUIRES(mutex) : mutex_(mutex) {}
    ~lock_guard() RELEASE() { mutex_.unlock(); }
    lock_guard(const lock_guard &) = delete;
    lock_guard &operator=(const lock_guard &) = delete;

private:
    mutex_type &mutex_;
};
