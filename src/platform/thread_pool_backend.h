// The asynchronous backend that works everywhere: requests wait in one queue
// and a fixed set of threads runs them with blocking pread/pwrite.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/request_backend.h"
#include "platform/request_list.h"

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

    // Lock order: mutex_ is a leaf except that finishing a cancelled request
    // (which takes a port's lock) happens after it is released. A pool thread
    // holds no lock while it moves bytes or posts a packet.
    std::mutex mutex_;                // guards every field below
    std::condition_variable work_;    // queued_ gained a request
    RequestList queued_;              // waiting to start, oldest first
    RequestList stalled_;             // held by the fault hook; never started
    std::vector<Running> running_;    // one slot per thread
    unsigned threads_ = 0;            // started so far; they never exit
};

}  // namespace quorvelin::platform
