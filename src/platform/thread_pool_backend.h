// The asynchronous backend that works everywhere: requests wait in one queue
// and a fixed set of threads runs them with blocking pread/pwrite.
#pragma once

#include <array>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/request_backend.h"
#include "platform/request_list.h"
#include "platform/transfer_execution.h"

namespace quorvelin::platform {

class ThreadPoolBackend final : public RequestBackend {
public:
    bool submit(IoRequest *request) override;
    CancelResult cancel(const File *file, LPOVERLAPPED overlapped) override;
    unsigned stalled_count() override;
    void release_stalled() override;
    unsigned thread_count() override;

private:
    // What a thread is running, for cancellation to see; compared, never followed.
    struct Running {
        const File *file = nullptr;
        LPOVERLAPPED overlapped = nullptr;
    };

    bool start_threads_locked();
    void run(unsigned slot);
    static void *thread_main(void *argument);
    void queue_locked(IoRequest *request);
    struct AppendBatch {
        std::array<IoRequest *, max_gathered_appends> requests;
        std::size_t count = 0;
    };
    void run_appends(const AppendBatch &batch, std::unique_lock<std::mutex> &lock);
    AppendBatch take_appends_locked(IoRequest *first);
    void next_append_locked(const File *file);
    void cancel_appends_locked(const File *file, LPOVERLAPPED overlapped, RequestList &cancelled);

    // Lock order: mutex_ is a leaf except that finishing a cancelled request
    // (which takes a port's lock) happens after it is released. A pool thread
    // holds no lock while it moves bytes or posts a packet.
    std::mutex mutex_;              // guards every field below
    std::condition_variable work_;  // queued_ gained a request
    RequestList queued_;            // waiting to start, oldest first
    RequestList stalled_;           // held by the fault hook; never started
    std::vector<Running> running_;  // one slot per thread
    unsigned threads_ = 0;          // started so far; they never exit
    // One append chain per file: a file listed here has one append queued,
    // stalled or running, and the list holds the ones issued after it, which
    // wait their turn so that the file's appends land in the order issued.
    std::unordered_map<const File *, RequestList> appends_;
};

}  // namespace quorvelin::platform
