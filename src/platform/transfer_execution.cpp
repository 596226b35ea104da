#include "platform/transfer_execution.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/fault_injection.h"
#include "platform/file_object.h"

namespace quorvelin::platform {

namespace {

ssize_t move_once(int fd, RequestKind kind, std::byte *data, std::size_t count,
                  std::int64_t offset) {
    if (offset < 0)
        return kind == RequestKind::read ? ::read(fd, data, count) : ::write(fd, data, count);
    return kind == RequestKind::read ? ::pread(fd, data, count, offset)
                                      : ::pwrite(fd, data, count, offset);
}

// A device that accepts nothing for a write makes no progress; Windows never
// reports such a write as done, so it fails as a device error.
TransferOutcome nothing_moved(RequestKind kind, DWORD done) {
    TransferOutcome outcome;
    outcome.bytes = done;
    if (kind == RequestKind::write)
        outcome.error = EIO;
    else
        outcome.end_of_file = done == 0;
    return outcome;
}

std::int64_t request_offset(const IoRequest &request) {
    return request.file->positional() ? static_cast<std::int64_t>(request.offset) : -1;
}

}  // namespace

TransferOutcome run_transfer(int fd, RequestKind kind, std::byte *buffer, DWORD length,
                             DWORD done, std::int64_t offset) {
    TransferOutcome outcome;
    outcome.bytes = done;
    while (outcome.bytes < length) {
        const std::int64_t at = offset < 0 ? -1 : offset + outcome.bytes;
        const ssize_t moved =
            move_once(fd, kind, buffer + outcome.bytes, length - outcome.bytes, at);
        if (moved < 0) {
            if (errno == EINTR)
                continue;
            outcome.error = errno;
            return outcome;
        }
        if (moved == 0)
            return nothing_moved(kind, outcome.bytes);
        outcome.bytes += static_cast<DWORD>(moved);
        if (offset < 0 && kind == RequestKind::read)
            break;
    }
    return outcome;
}

TransferOutcome perform_request(const IoRequest &request) {
    const FaultAction &fault = request.fault;
    DWORD length = request.length;
    switch (fault.kind) {
    case FaultKind::fail:
        return TransferOutcome{fault.value, false, 0};
    case FaultKind::zero:
        return nothing_moved(request.kind, 0);
    case FaultKind::short_transfer:
        length = std::min<DWORD>(length, static_cast<DWORD>(fault.value));
        break;
    case FaultKind::hang:
        wait_while_held(fault.ticket);
        break;
    default:
        break;
    }
    return run_transfer(request.file->fd(), request.kind, request.buffer, length, request.done,
                        request_offset(request));
}

}  // namespace quorvelin::platform
