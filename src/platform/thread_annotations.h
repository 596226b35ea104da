// Lock rules the compiler checks: clang's thread-safety analysis reads these
// attributes (`make thread-safety` builds with -Wthread-safety -Werror); other
// compilers see nothing.
//
// A lock type is a CAPABILITY; state a lock protects is GUARDED_BY it (the
// pointee: PT_GUARDED_BY); a function that expects the caller to hold it
// REQUIRES it (shared: REQUIRES_SHARED), one that takes it itself EXCLUDES it;
// ACQUIRE, RELEASE and TRY_ACQUIRE mark the lock's own operations, and a guard
// object that holds a lock for its scope is a SCOPED_CAPABILITY.
#pragma once

#if defined(__clang__)
#define QUORVELIN_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define QUORVELIN_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(name) QUORVELIN_THREAD_ATTRIBUTE(capability(name))
#define SCOPED_CAPABILITY QUORVELIN_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(lock) QUORVELIN_THREAD_ATTRIBUTE(guarded_by(lock))
#define PT_GUARDED_BY(lock) QUORVELIN_THREAD_ATTRIBUTE(pt_guarded_by(lock))
#define ACQUIRED_BEFORE(...) QUORVELIN_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QUORVELIN_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QUORVELIN_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QUORVELIN_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QUORVELIN_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QUORVELIN_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QUORVELIN_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QUORVELIN_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUORVELIN_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...)                                                                    \
    QUORVELIN_THREAD_ATTRIBUTE(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) QUORVELIN_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(lock) QUORVELIN_THREAD_ATTRIBUTE(lock_returned(lock))
#define NO_THREAD_SAFETY_ANALYSIS QUORVELIN_THREAD_ATTRIBUTE(no_thread_safety_analysis)
