// The process's thread pool, made on first use. Each loop's io_uring ring is
// chosen per loop (ring_attachment.h); the pool serves what no ring takes.
#include "platform/backend_choice.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <new>

#include "platform/fork_child.h"
#include "platform/mutex.h"
#include "platform/test_hooks.h"
#include "platform/thread_pool_backend.h"

namespace quorvelin::platform {

namespace {

// Published once (release) and read by every request (acquire); a fork child
// replaces it in its own copy.
std::atomic<RequestBackend *> current_backend{nullptr};
Mutex choosing;  // serialises the first choice; not taken once a backend exists

}  // namespace

// A child made by fork has none of the parent's pool threads: it starts from a
// fresh backend. Requests queued in the parent stay with the parent; the
// child's copies are abandoned, never run twice. Without memory the child
// starts with none, and its first request makes one.
void renew_backend_in_child() {
    std::construct_at(&choosing);
    if (current_backend.load(std::memory_order_relaxed) != nullptr)
        current_backend.store(new (std::nothrow) ThreadPoolBackend(), std::memory_order_release);
}

RequestBackend *request_backend() {
    RequestBackend *backend = current_backend.load(std::memory_order_acquire);
    if (backend != nullptr)
        return backend;
    std::lock_guard lock(choosing);
    backend = current_backend.load(std::memory_order_relaxed);
    if (backend != nullptr)
        return backend;
    // Forks are watched before any backend exists, so no child inherits one
    // whose threads it does not have.
    if (!watch_forks())
        return nullptr;
    backend = new (std::nothrow) ThreadPoolBackend();
    current_backend.store(backend, std::memory_order_release);
    return backend;
}

}  // namespace quorvelin::platform

QUORVELIN_TEST_HOOK unsigned quorvelin_io_worker_threads(void) {
    quorvelin::platform::RequestBackend *backend = quorvelin::platform::request_backend();
    return backend != nullptr ? backend->thread_count() : 0;
}
