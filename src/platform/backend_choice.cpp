// The choice of asynchronous backend, made once per process. The thread pool
// works everywhere; an io_uring backend would be chosen here when the kernel
// allows it, falling back to the pool on any setup error.
#include "platform/backend_choice.h"

#include <pthread.h>

#include <atomic>
#include <mutex>

#include "platform/test_hooks.h"
#include "platform/thread_pool_backend.h"

namespace quorvelin::platform {

namespace {

std::atomic<RequestBackend *> current_backend{nullptr};
std::once_flag backend_chosen;

// A child made by fork has none of the parent's pool threads: it starts from a
// fresh backend. Requests queued in the parent stay with the parent; the
// child's copies are abandoned, never run twice.
void fresh_backend_in_child() {
    current_backend.store(new ThreadPoolBackend(), std::memory_order_release);
}

void choose_backend() {
    current_backend.store(new ThreadPoolBackend(), std::memory_order_release);
    pthread_atfork(nullptr, nullptr, fresh_backend_in_child);
}

}  // namespace

RequestBackend &request_backend() {
    std::call_once(backend_chosen, choose_backend);
    return *current_backend.load(std::memory_order_acquire);
}

}  // namespace quorvelin::platform

QUORVELIN_TEST_HOOK unsigned quorvelin_io_worker_threads(void) {
    return quorvelin::platform::request_backend().thread_count();
}
