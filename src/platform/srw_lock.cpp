// SRW locks on pthread reader/writer locks. Their calls cannot fail for a
// correctly used lock, and Windows gives them no way to report it.
#include "platform/win32.h"

void InitializeSRWLock(PSRWLOCK lock) {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock->rwlock, &attributes);
    pthread_rwlockattr_destroy(&attributes);
}

void AcquireSRWLockShared(PSRWLOCK lock) {
    pthread_rwlock_rdlock(&lock->rwlock);
}

void ReleaseSRWLockShared(PSRWLOCK lock) {
    pthread_rwlock_unlock(&lock->rwlock);
}

void AcquireSRWLockExclusive(PSRWLOCK lock) {
    pthread_rwlock_wrlock(&lock->rwlock);
}

void ReleaseSRWLockExclusive(PSRWLOCK lock) {
    pthread_rwlock_unlock(&lock->rwlock);
}
