#include "platform/thread_pool_backend.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "platform/fault_injection.h"
#include "platform/io_worker_count.h"
#include "platform/request_completion.h"
#include "platform/transfer_execution.h"

namespace quorvelin::platform {

namespace {

// pread and pwrite need little stack; the default 8 MiB per thread would only
// reserve address space.
constexpr std::size_t thread_stack_size = 256 * 1024;

struct ThreadStart {
    ThreadPoolBackend *pool;
    unsigned slot;
};

// Detached threads that take no signals: signals belong to the program's own
// threads, and no exit path waits for these, so a request stuck in the kernel
// cannot hold the process back.
bool start_detached(void *(*body)(void *), void *argument) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, thread_stack_size);
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread;
    const int result = pthread_create(&thread, &attributes, body, argument);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attributes);
    return result == 0;
}

}  // namespace

bool ThreadPoolBackend::submit(IoRequest *request) {
    {
        std::lock_guard lock(mutex_);
        if (threads_ == 0 && !start_threads_locked())
            return false;
        // Checked under mutex_, so a release that comes later finds it in stalled_.
        if (request->fault.kind == FaultKind::stall && !fault_released(request->fault.ticket)) {
            stalled_.push_back(request);
            return true;
        }
        queued_.push_back(request);
    }
    work_.notify_one();
    return true;
}

CancelResult ThreadPoolBackend::cancel(const File *file, LPOVERLAPPED overlapped) {
    auto matches = [&](const File *f, LPOVERLAPPED o) {
        return f == file && (overlapped == nullptr || o == overlapped);
    };
    auto request_matches = [&](const IoRequest &r) { return matches(r.file, r.overlapped); };
    RequestList cancelled;
    CancelResult result;
    {
        std::lock_guard lock(mutex_);
        result.cancelled = queued_.move_matching(request_matches, cancelled) +
                           stalled_.move_matching(request_matches, cancelled);
        result.running = std::any_of(running_.begin(), running_.end(), [&](const Running &r) {
            return matches(r.file, r.overlapped);
        });
    }
    TransferOutcome outcome;
    outcome.error = ECANCELED;
    while (IoRequest *request = cancelled.pop_front()) {
        finish_request(request, outcome);
    }
    return result;
}

unsigned ThreadPoolBackend::stalled_count() {
    std::lock_guard lock(mutex_);
    return stalled_.size();
}

void ThreadPoolBackend::release_stalled() {
    {
        std::lock_guard lock(mutex_);
        queued_.append(stalled_);
    }
    work_.notify_all();
}

unsigned ThreadPoolBackend::thread_count() {
    std::lock_guard lock(mutex_);
    return threads_;
}

// With mutex_ held and no thread started yet (a failed start is retried by the
// next request). The new threads wait for mutex_ until the caller releases it.
bool ThreadPoolBackend::start_threads_locked() {
    const unsigned wanted = io_worker_count_to_start();
    try {
        running_.assign(wanted, Running{});
    } catch (const std::bad_alloc &) {
        return false;
    }
    for (unsigned slot = 0; slot < wanted; ++slot) {
        auto *start = new (std::nothrow) ThreadStart{this, slot};
        if (start == nullptr || !start_detached(&ThreadPoolBackend::thread_main, start)) {
            delete start;
            break;
        }
        ++threads_;
    }
    return threads_ > 0;
}

void *ThreadPoolBackend::thread_main(void *argument) {
    const ThreadStart start = *static_cast<ThreadStart *>(argument);
    delete static_cast<ThreadStart *>(argument);
    start.pool->run(start.slot);
    return nullptr;
}

// Each turn: take the oldest queued request and show it in this thread's
// running slot (under mutex_), move its bytes, retire it and post its packet
// (no lock), then clear the slot (under mutex_). The slot is cleared only after
// the packet is queued, so a request never looks finished to CancelIoEx before
// it is; meanwhile its file pointer there is only compared, never followed.
void ThreadPoolBackend::run(unsigned slot) {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return !queued_.empty(); });
        IoRequest *request = queued_.pop_front();
        running_[slot] = Running{request->file, request->overlapped};
        lock.unlock();
        finish_request(request, perform_request(*request));
        lock.lock();
        running_[slot] = Running{};
    }
}

}  // namespace quorvelin::platform
