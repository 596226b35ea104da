#include "platform/fork_child.h"

#include <pthread.h>

#include <atomic>
#include <mutex>

#include "platform/mutex.h"

namespace quorvelin::platform {

namespace {

std::atomic<bool> watching{false};  // set once the handler is registered
Mutex registering;                  // serialises the registration only

// Runs in the child before it returns from fork, with no other thread alive.
void renew_in_child() {
    renew_backend_in_child();
    renew_fault_table_in_child();
    renew_console_routines_in_child();
    renew_lent_handles_in_child();
    renew_rings_in_child();
}

}  // namespace

bool watch_forks() {
    if (watching.load(std::memory_order_acquire))
        return true;
    std::lock_guard lock(registering);
    if (!watching.load(std::memory_order_relaxed) &&
        pthread_atfork(nullptr, nullptr, renew_in_child) == 0)
        watching.store(true, std::memory_order_release);
    return watching.load(std::memory_order_relaxed);
}

}  // namespace quorvelin::platform
