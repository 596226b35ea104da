#include "platform/transfer_execution.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
    if (kind != RequestKind::read)
        outcome.error = EIO;
    else
        outcome.end_of_file = done == 0;
    return outcome;
}

std::int64_t request_offset(const IoRequest &request) {
    return request.file->positional() ? static_cast<std::int64_t>(request.offset) : -1;
}

template <typename Call>
int retry_interrupted(Call call) {
    int result;
    do {
        result = call();
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

// One file-level call (fsync, ftruncate, close): nothing moves, only the errno counts.
TransferOutcome file_call(const IoRequest &request) {
    const int fd = request.file->fd();
    TransferOutcome outcome;
    if (request.kind == RequestKind::close) {
        // Requests still running keep the descriptor; the last of them closes it.
        if (request.file->sole_reference())
            outcome.error = request.file->close_descriptor();
    } else if (request.kind == RequestKind::flush) {
        outcome.error = retry_interrupted([fd] { return ::fsync(fd); });
    } else {
        const auto size = static_cast<off_t>(request.offset);
        outcome.error = retry_interrupted([fd, size] { return ::ftruncate(fd, size); });
    }
    return outcome;
}

// Writes the vectors at the end of the file, continuing short writes. Each call
// appends atomically with respect to every other writer of the file; the offset
// -1 makes it move the descriptor's own position to the end of what it wrote,
// which is how the offset it landed at is learnt. Only this file's append chain
// uses that position (see ThreadPoolBackend), so nothing moves it in between.
TransferOutcome append_vectors(int fd, iovec *vectors, std::size_t count) {
    TransferOutcome outcome;
    std::size_t first = 0;
    while (first < count && vectors[first].iov_len == 0)
        ++first;
    while (first < count) {
        const ssize_t moved =
            ::pwritev2(fd, vectors + first, static_cast<int>(count - first), -1, RWF_APPEND);
        if (moved < 0) {
            if (errno == EINTR)
                continue;
            outcome.error = errno;
            return outcome;
        }
        if (moved == 0) {
            outcome.error = EIO;
            return outcome;
        }
        if (outcome.landed < 0) {
            const off_t end = ::lseek(fd, 0, SEEK_CUR);
            outcome.landed = end < 0 ? 0 : end - moved;
        }
        outcome.bytes += static_cast<DWORD>(moved);
        for (auto left = static_cast<std::size_t>(moved); left > 0;) {
            const std::size_t step = std::min(left, vectors[first].iov_len);
            vectors[first].iov_base = static_cast<std::byte *>(vectors[first].iov_base) + step;
            vectors[first].iov_len -= step;
            left -= step;
            if (vectors[first].iov_len == 0)
                ++first;
        }
        while (first < count && vectors[first].iov_len == 0)
            ++first;
    }
    return outcome;
}

TransferOutcome append_one(const IoRequest &request, DWORD length) {
    iovec vector{request.buffer, length};
    return append_vectors(request.file->fd(), &vector, 1);
}

// One gathered call for the requests given; each gets its share of what was
// written, in order. Returns how many it settled: all of them, or up to the first
// one the written part does not cover fully, which carries the error.
std::size_t append_gathered(IoRequest *const *requests, std::size_t count,
                            TransferOutcome *outcomes) {
    std::array<iovec, max_gathered_appends> vectors;
    for (std::size_t i = 0; i < count; ++i)
        vectors[i] = {requests[i]->buffer, requests[i]->length};
    const TransferOutcome whole = append_vectors(requests[0]->file->fd(), vectors.data(), count);
    std::uint64_t written = whole.bytes;
    std::int64_t at = whole.landed;
    for (std::size_t i = 0; i < count; ++i) {
        TransferOutcome &outcome = outcomes[i];
        outcome = TransferOutcome{};
        const DWORD length = requests[i]->length;
        const auto mine = static_cast<DWORD>(std::min<std::uint64_t>(written, length));
        written -= mine;
        outcome.bytes = mine;
        outcome.landed = at;
        if (at >= 0)
            at += mine;
        if (mine < length) {
            outcome.error = whole.error != 0 ? whole.error : EIO;
            return i + 1;
        }
    }
    return count;
}

}  // namespace

// The requests after a failed one are tried on, as they would have been had
// each been issued alone: a smaller one may still fit, and each failure is
// that request's own.
void perform_appends(IoRequest *const *requests, std::size_t count, TransferOutcome *outcomes) {
    count = std::min(count, max_gathered_appends);
    for (std::size_t settled = 0; settled < count;)
        settled += append_gathered(requests + settled, count - settled, outcomes + settled);
}

TransferOutcome run_transfer(int fd, RequestKind kind, std::byte *buffer, DWORD length, DWORD done,
                             std::int64_t offset) {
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
        return TransferOutcome{fault.value, false, 0, -1};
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
    switch (request.kind) {
    case RequestKind::flush:
    case RequestKind::set_size:
    case RequestKind::close:
        return file_call(request);
    case RequestKind::append:
        return append_one(request, length);
    default:
        return run_transfer(request.file->fd(), request.kind, request.buffer, length, request.done,
                            request_offset(request));
    }
}

}  // namespace quorvelin::platform
