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
        // The base threads never end: none means the pool has not started.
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
    note_starvation_locked();
}

// Where queued_ gains a request or a thread takes one. While no thread is free
// for what waits, the watchdog times how long nothing starts. It is started the
// first time it is needed, so a program that never fills the pool has no
// watchdog; a failed start is retried the next time.
void ThreadPoolBackend::note_starvation_locked() {
    if (!starved_locked())
        return;
    if (!watchdog_started_)
        watchdog_started_ = start_detached(&ThreadPoolBackend::watchdog_main, this);
    else if (watchdog_asleep_)
        watch_.notify_one();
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
void ThreadPoolBackend::run_appends(const AppendBatch &batch) {
    const File *file = batch.requests[0]->file;
    {
        MutexUnlock unlocked(mutex_);
        if (batch.count == 1) {
            finish_request(batch.requests[0], perform_request(*batch.requests[0]));
        } else {
            std::array<TransferOutcome, max_gathered_appends> outcomes;
            perform_appends(batch.requests.data(), batch.count, outcomes.data());
            for (std::size_t i = 0; i < batch.count; ++i)
                finish_request(batch.requests[i], outcomes[i]);
        }
    }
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
        for (const Worker *w = workers_; w != nullptr && !result.running; w = w->next)
            result.running = matches(w->file, w->overlapped);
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
        note_starvation_locked();
    }
    work_.notify_all();
}

unsigned ThreadPoolBackend::thread_count() {
    std::lock_guard lock(mutex_);
    return threads_;
}

// With no thread started yet (a failed start is retried by the next request).
// The new threads wait for mutex_ until the caller releases it.
bool ThreadPoolBackend::start_threads_locked() {
    const unsigned wanted = io_worker_count_to_start();
    while (threads_ < wanted && start_worker_locked()) {
    }
    base_threads_ = threads_;
    return threads_ > 0;
}

// The new thread counts as idle until it takes a request, so the watchdog does
// not start another while this one is on its way.
bool ThreadPoolBackend::start_worker_locked() {
    if (!start_detached(&ThreadPoolBackend::worker_main, this))
        return false;
    ++threads_;
    ++idle_;
    return true;
}

void *ThreadPoolBackend::worker_main(void *pool) {
    yield_to_issuers();
    static_cast<ThreadPoolBackend *>(pool)->run();
    return nullptr;
}

// Keeps the default niceness: it runs a moment per stuck period at most, and
// should not wait behind the copies it exists to route around.
void *ThreadPoolBackend::watchdog_main(void *pool) {
    static_cast<ThreadPoolBackend *>(pool)->watch();
    return nullptr;
}

void ThreadPoolBackend::link_locked(Worker &worker) {
    worker.next = workers_;
    if (workers_ != nullptr)
        workers_->prev = &worker;
    workers_ = &worker;
}

void ThreadPoolBackend::unlink_locked(Worker &worker) {
    (worker.prev != nullptr ? worker.prev->next : workers_) = worker.next;
    if (worker.next != nullptr)
        worker.next->prev = worker.prev;
}

// False when this thread should end: it is above the base count and found
// nothing to do for idle_exit_after.
bool ThreadPoolBackend::wait_for_work_locked() {
    if (threads_ > base_threads_) {
        const auto deadline = std::chrono::steady_clock::now() + timing_.idle_exit_after;
        while (queued_.empty() && work_.wait_until(mutex_, deadline)) {
        }
        if (queued_.empty() && threads_ > base_threads_)
            return false;
    }
    while (queued_.empty())
        work_.wait(mutex_);
    return true;
}

// Each turn: take the oldest queued request and show it in this thread's
// record (under mutex_), move its bytes, retire it and post its packet (no
// lock), then clear the record (under mutex_). The record is cleared only after
// the packet is queued, so a request never looks finished to CancelIoEx before
// it is; meanwhile its file pointer there is only compared, never followed.
void ThreadPoolBackend::run() {
    Worker self;
    std::lock_guard lock(mutex_);
    link_locked(self);
    while (wait_for_work_locked()) {
        IoRequest *request = queued_.pop_front();
        --idle_;
        ++taken_;
        self.file = request->file;
        self.overlapped = request->overlapped;
        note_starvation_locked();
        if (request->kind != RequestKind::append) {
            MutexUnlock unlocked(mutex_);
            finish_request(request, perform_request(*request));
        } else {
            run_appends(take_appends_locked(request));
        }
        self.file = nullptr;
        self.overlapped = nullptr;
        ++idle_;
    }
    unlink_locked(self);
    --idle_;
    --threads_;
}

// Requests wait, every thread is busy, and none has taken a request for
// stuck_after: each is stuck in one (a device or a network file system that
// stopped answering), so one more thread lets the waiting requests, often on
// other files, go on. While that lasts the watchdog looks four times per
// period; a request taken between two looks counts from the later one, so the
// pool never grows early and at most a quarter period late. One thread per
// period, up to the limit. Nothing here touches the path of a request.
void ThreadPoolBackend::watch() {
    using clock = std::chrono::steady_clock;
    const auto look_every = timing_.stuck_after / 4;
    std::lock_guard lock(mutex_);
    for (;;) {
        watchdog_asleep_ = true;
        while (!starved_locked())
            watch_.wait(mutex_);
        watchdog_asleep_ = false;
        std::uint64_t seen = taken_;
        auto since = clock::now();
        while (starved_locked()) {
            const auto next_look = clock::now() + look_every;
            while (watch_.wait_until(mutex_, next_look)) {
            }
            const auto now = clock::now();
            if (taken_ != seen) {
                seen = taken_;
                since = now;
                continue;
            }
            if (now - since < timing_.stuck_after)
                continue;
            unsigned limit = 0;
            {
                MutexUnlock unlocked(mutex_);
                limit = io_thread_limit();
            }
            if (starved_locked() && taken_ == seen && threads_ < limit)
                start_worker_locked();
            since = now;  // at the limit, or no thread could start: another period
        }
    }
}

}  // namespace quorvelin::platform
