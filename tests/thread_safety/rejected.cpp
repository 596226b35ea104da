// Lock faults the thread-safety build must reject. `make thread-safety` has
// clang check that each marked line draws its diagnostic and nothing else does
// (-verify): annotations that silently turned into nothing would fail it.
#include <mutex>

#include "platform/mutex.h"
#include "platform/srw_lock.h"

namespace {

using quorvelin::platform::ConditionVariable;
using quorvelin::platform::ExclusiveLock;
using quorvelin::platform::Mutex;
using quorvelin::platform::MutexUnlock;
using quorvelin::platform::SharedLock;
using quorvelin::platform::SrwLock;

struct Counter {
    Mutex mutex;
    ConditionVariable changed;
    int count GUARDED_BY(mutex) = 0;

    void bump() REQUIRES(mutex) { ++count; }

    void write_unlocked() {
        count = 1;  // expected-warning {{writing variable 'count' requires holding}}
    }

    int read_while_let_go() {
        std::lock_guard lock(mutex);
        MutexUnlock unlocked(mutex);
        return count;  // expected-warning {{reading variable 'count' requires holding}}
    }

    void call_unlocked() {
        bump();  // expected-warning {{calling function 'bump' requires holding}}
    }

    void wait_unlocked() {
        changed.wait(mutex);  // expected-warning {{calling function 'wait' requires holding}}
    }

    void lock_twice() {
        std::lock_guard lock(mutex);   // expected-note {{mutex acquired here}}
        std::lock_guard again(mutex);  // expected-warning {{'mutex' that is already held}}
    }

    void keep_locked() {
        mutex.lock();  // expected-note {{mutex acquired here}}
    }                  // expected-warning {{mutex 'mutex' is still held at the end of function}}
};

struct Table {
    SrwLock lock;
    int entries GUARDED_BY(lock) = 0;

    void write_shared() {
        SharedLock hold(lock);
        entries = 1;  // expected-warning {{requires holding mutex 'lock' exclusively}}
    }

    int read_exclusive() {
        ExclusiveLock hold(lock);
        return entries;
    }
};

}  // namespace
