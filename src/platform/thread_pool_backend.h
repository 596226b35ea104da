// The asynchronous backend that works everywhere: requests wait in one queue
// and a set of threads runs them with blocking pread/pwrite. The set grows
// when every thread is stuck in one request while others wait, and shrinks
// back to its base count when the extra threads find nothing to do.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <unordered_map>

#include "platform/mutex.h"
#include "platform/request_backend.h"
#include "platform/request_list.h"
#include "platform/transfer_execution.h"

namespace quorvelin::platform {

struct PoolTiming {
    // Every thread busy on one request this long, with requests waiting: one
    // more thread. Long enough that ordinary device waits never grow the pool.
    std::chrono::milliseconds stuck_after{100};
    // A thread above the base count idle this long ends.
    std::chrono::milliseconds idle_exit_after{10000};
};

class ThreadPoolBackend final : public RequestBackend {
public:
    explicit ThreadPoolBackend(PoolTiming timing = {}) : timing_(timing) {}

    bool submit(IoRequest *request) override;
    CancelResult cancel(const File *file, LPOVERLAPPED overlapped) override;
    unsigned stalled_count() override;
    void release_stalled() override;
    unsigned thread_count() override;

private:
    // One per pool thread, on that thread's stack, listed in workers_ while the
    // thread lives: what it runs, for cancellation to see (compared, never
    // followed). Every field is guarded by mutex_.
    struct Worker {
        const File *file = nullptr;
        LPOVERLAPPED overlapped = nullptr;
        Worker *prev = nullptr;
        Worker *next = nullptr;
    };

    bool start_threads_locked() REQUIRES(mutex_);
    bool start_worker_locked() REQUIRES(mutex_);
    void run() EXCLUDES(mutex_);
    bool wait_for_work_locked() REQUIRES(mutex_);
    void link_locked(Worker &worker) REQUIRES(mutex_);
    void unlink_locked(Worker &worker) REQUIRES(mutex_);
    void watch() EXCLUDES(mutex_);
    bool starved_locked() const REQUIRES(mutex_) { return idle_ == 0 && !queued_.empty(); }
    void note_starvation_locked() REQUIRES(mutex_);
    static void *worker_main(void *pool);
    static void *watchdog_main(void *pool);
    void queue_locked(IoRequest *request) REQUIRES(mutex_);
    struct AppendBatch {
        std::array<IoRequest *, max_gathered_appends> requests;
        std::size_t count = 0;
    };
    void run_appends(const AppendBatch &batch) REQUIRES(mutex_);
    AppendBatch take_appends_locked(IoRequest *first) REQUIRES(mutex_);
    void next_append_locked(const File *file) REQUIRES(mutex_);
    void cancel_appends_locked(const File *file, LPOVERLAPPED overlapped, RequestList &cancelled)
        REQUIRES(mutex_);

    const PoolTiming timing_;

    // A leaf, except that finishing a cancelled request (which takes a port's
    // lock) happens after it is released, and that the watchdog asks for the
    // thread limit (the configuration's lock) without it. A pool thread holds
    // no lock while it moves bytes or posts a packet.
    Mutex mutex_;
    ConditionVariable work_;   // queued_ gained a request
    ConditionVariable watch_;  // the watchdog, asleep, may be needed: starved_locked()
    RequestList queued_ GUARDED_BY(mutex_);         // waiting to start, oldest first
    RequestList stalled_ GUARDED_BY(mutex_);        // held by the fault hook; never started
    Worker *workers_ GUARDED_BY(mutex_) = nullptr;  // the threads' records, newest first
    unsigned threads_ GUARDED_BY(mutex_) = 0;       // started and not ended
    unsigned base_threads_ GUARDED_BY(mutex_) = 0;  // started with the pool; they never end
    unsigned idle_ GUARDED_BY(mutex_) = 0;          // threads not running a request (new ones too)
    std::uint64_t taken_ GUARDED_BY(mutex_) = 0;    // requests taken by any thread so far
    bool watchdog_started_ GUARDED_BY(mutex_) = false;
    bool watchdog_asleep_ GUARDED_BY(mutex_) = false;  // waiting on watch_ with no deadline
    // One append chain per file: a file listed here has one append queued,
    // stalled or running, and the list holds the ones issued after it, which
    // wait their turn so that the file's appends land in the order issued.
    std::unordered_map<const File *, RequestList> appends_ GUARDED_BY(mutex_);
};

}  // namespace quorvelin::platform
