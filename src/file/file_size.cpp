#include "file/file_size.h"

#include <algorithm>
#include <mutex>

namespace quorvelin::file {

std::int64_t current_end(engine::Session &session) {
    LARGE_INTEGER size{};
    const bool known = GetFileSizeEx(session.handle.load(), &size) != FALSE;
    // The write counters are the interpreter lock's, which the caller holds.
    const bool writing = session.writes_in_flight > 0 || !session.held.empty();
    // A truncation not yet performed has set the cached size already; the file
    // system's is the one it is about to change.
    const bool truncating = session.barrier_in_flight;
    std::lock_guard lock(session.mutex);
    if (known && !truncating) {
        session.file_size = writing ? std::max(session.file_size, size.QuadPart) : size.QuadPart;
    }
    return session.file_size;
}

}  // namespace quorvelin::file
