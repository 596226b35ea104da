#include "platform/thread_pool_backend.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// These threads copy megabytes and wait in the kernel on the program's behalf;
// an event loop's thread must get the CPU first when both want it (on a small
// machine a pool copying at full speed otherwise delays the loop by
// milliseconds). Linux keeps the nice value per thread; raising it needs no
// privilege, and failing to is harmless.
void yield_to_issuers() {
    constexpr int pool_niceness = 5;
    const auto self = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, self);
    if (errno == 0) {
        ::setpriority(PRIO_PROCESS, self, std::min(current + pool_niceness, 19));
    }
}

}  // namespace

bool ThreadPoolBackend::submit(IoRequest *request) {
    {
        std::lock_guard lock(mutex_);
        if (threads_ == 0 && !start_threads_locked())
            return false;
        if (request->kind == RequestKind::append) {
            try {
                const auto [chain, first] = appends_.try_emplace(request->file);
                if (!first) {
                    chain->second.push_back(request);
                    return true;
                }
            } catch (const std::bad_alloc &) {
                return false;
            }
        }
        queue_locked(request);
    }
    work_.notify_one();
    return true;
}

void ThreadPoolBackend::queue_locked(IoRequest *request) {
    // Checked under mutex_, so a release that comes later finds it in stalled_.
    if (request->fault.kind == FaultKind::stall && !fault_released(request->fault.ticket)) {
        stalled_.push_back(request);
        return;
    }
    queued_.push_back(request);
}

// The append about to run and, when none carries a fault, the ones waiting
// behind it, to be written by one system call.
ThreadPoolBackend::AppendBatch ThreadPoolBackend::take_appends_locked(IoRequest *first) {
    AppendBatch batch;
    batch.requests[batch.count++] = first;
    const auto chain = appends_.find(first->file);
    if (first->fault.kind != FaultKind::none || chain == appends_.end())
        return batch;
    RequestList &waiting = chain->second;
    while (batch.count < batch.requests.size() && !waiting.empty() &&
           waiting.front()->fault.kind == FaultKind::none) {
        batch.requests[batch.count++] = waiting.pop_front();
    }
    return batch;
}

// The file's running append finished: the next one in its chain goes to the queue.
void ThreadPoolBackend::next_append_locked(const File *file) {
    const auto chain = appends_.find(file);
    if (chain == appends_.end())
        return;
    if (IoRequest *next = chain->second.pop_front()) {
        queue_locked(next);
        work_.notify_one();
    } else {
        appends_.erase(chain);
    }
}

// Runs a file's appends with mutex_ released, then lets the next of its chain go.
void ThreadPoolBackend::run_appends(const AppendBatch &batch, std::unique_lock<std::mutex> &lock) {
    const File *file = batch.requests[0]->file;
    lock.unlock();
    if (batch.count == 1) {
        finish_request(batch.requests[0], perform_request(*batch.requests[0]));
    } else {
        std::array<TransferOutcome, max_gathered_appends> outcomes;
        perform_appends(batch.requests.data(), batch.count, outcomes.data());
        for (std::size_t i = 0; i < batch.count; ++i)
            finish_request(batch.requests[i], outcomes[i]);
    }
    lock.lock();
    // Compared, never followed: the file may be gone with its last request.
    next_append_locked(file);
}

void ThreadPoolBackend::cancel_appends_locked(const File *file, LPOVERLAPPED overlapped,
                                              RequestList &cancelled) {
    const auto chain = appends_.find(file);
    if (chain == appends_.end())
        return;
    chain->second.move_matching(
        [&](const IoRequest &r) { return overlapped == nullptr || r.overlapped == overlapped; },
        cancelled);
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
        cancel_appends_locked(file, overlapped, cancelled);
        bool chain_head_cancelled = false;
        for (RequestList *list : {&queued_, &stalled_}) {
            list->move_matching(
                [&](const IoRequest &r) {
                    const bool match = request_matches(r);
                    chain_head_cancelled |= match && r.kind == RequestKind::append;
                    return match;
                },
                cancelled);
        }
        result.cancelled = cancelled.size();
        if (chain_head_cancelled)
            next_append_locked(file);
        result.running = std::any_of(running_.begin(), running_.end(), [&](const Running &r) {
            return matches(r.file, r.overlapped);
        });
    }
    TransferOutcome outcome;
    outcome.error = ECANCELED;
    while (IoRequest *request = cancelled.pop_front()) {
        outcome.bytes = request->done;  // what was moved before it came here (inline, ring)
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
    yield_to_issuers();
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
        if (request->kind != RequestKind::append) {
            lock.unlock();
            finish_request(request, perform_request(*request));
            lock.lock();
        } else {
            run_appends(take_appends_locked(request), lock);
        }
        running_[slot] = Running{};
    }
}

}  // namespace quorvelin::platform
