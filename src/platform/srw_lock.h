// An SRW lock (win32.h) as the thread-safety analysis sees it
// (thread_annotations.h), with its scoped holds; each call is the Win32 one.
#pragma once

#include "platform/thread_annotations.h"
#include "platform/win32.h"

namespace quorvelin::platform {

class CAPABILITY("mutex") SrwLock {
public:
    void lock() ACQUIRE() { AcquireSRWLockExclusive(&lock_); }
    void unlock() RELEASE() { ReleaseSRWLockExclusive(&lock_); }
    void lock_shared() ACQUIRE_SHARED() { AcquireSRWLockShared(&lock_); }
    void unlock_shared() RELEASE_SHARED() { ReleaseSRWLockShared(&lock_); }

    // In a child made by fork: the lock anew, never released, since a thread
    // that does not exist there may have held the copy.
    void renew_in_fork_child() { InitializeSRWLock(&lock_); }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};

class SCOPED_CAPABILITY ExclusiveLock {
public:
    explicit ExclusiveLock(SrwLock &lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
    ~ExclusiveLock() RELEASE() { lock_.unlock(); }
    ExclusiveLock(const ExclusiveLock &) = delete;
    ExclusiveLock &operator=(const ExclusiveLock &) = delete;

private:
    SrwLock &lock_;
};

class SCOPED_CAPABILITY SharedLock {
public:
    explicit SharedLock(SrwLock &lock) ACQUIRE_SHARED(lock) : lock_(lock) { lock_.lock_shared(); }
    ~SharedLock() RELEASE() { lock_.unlock_shared(); }
    SharedLock(const SharedLock &) = delete;
    SharedLock &operator=(const SharedLock &) = delete;

private:
    SrwLock &lock_;
};

}  // namespace quorvelin::platform
