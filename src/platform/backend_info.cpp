#include "platform/backend_info.h"

namespace quorvelin::platform {

// A thread pool blocks its own threads in pread and pwrite: the work leaves the
// caller's thread, but the kernel does not complete it asynchronously.
BackendInfo backend_info() {
    return BackendInfo{
        "linux",
        "thread_pool",
        false,
        "Thread pool - blocking pread/pwrite on worker threads; reads already in the page "
        "cache complete at once on the calling thread",
    };
}

}  // namespace quorvelin::platform
