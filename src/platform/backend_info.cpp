#include "platform/backend_info.h"

#include "platform/ring_attachment.h"

namespace quorvelin::platform {

namespace {

constexpr const char *inline_reads =
    "reads already in the page cache complete at once on the calling thread";

}  // namespace

// A thread pool blocks its own threads in pread and pwrite: the work leaves the
// caller's thread, but the kernel does not complete it asynchronously. With
// io_uring the kernel completes reads that miss the cache asynchronously, and
// runs writes on its own workers (ext4 has no asynchronous buffered writes).
BackendInfo backend_info() {
    const std::string refusal = ring_refusal();
    if (refusal.empty()) {
        // Before the first ring exists, what rings ask the kernel for.
        std::string flags = ring_flags();
        if (flags.empty())
            flags = "COOP_TASKRUN, TASKRUN_FLAG where the kernel takes them; SQPOLL only when "
                    "io_uring_sqpoll is set";
        return BackendInfo{
            "linux",
            "io_uring",
            true,
            "io_uring - one ring per event loop (" + flags + ")" +
                ", reaped on the loop's thread through an eventfd it watches; " + inline_reads +
                "; reads that miss it and writes go to the ring (writes run on the kernel's "
                "workers); appends, flushes and truncations run on a thread pool and complete "
                "straight to the loop",
            rings_created(),
        };
    }
    return BackendInfo{
        "linux",
        "thread_pool",
        false,
        std::string("Thread pool - blocking pread/pwrite on worker threads; ") + inline_reads +
            "; io_uring is not used: " + refusal,
        rings_created(),
    };
}

}  // namespace quorvelin::platform
