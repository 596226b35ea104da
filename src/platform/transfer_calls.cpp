// ReadFile, WriteFile and CancelIoEx. A transfer on a file associated with a
// port either finishes on the calling thread (TRUE, packet queued unless the
// file skips the port on success), is refused at once (FALSE with its code, no
// packet), or goes to the asynchronous backend (FALSE with ERROR_IO_PENDING,
// packet later).
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

#include "platform/backend_choice.h"
#include "platform/completion_port.h"
#include "platform/error_tables.h"
#include "platform/fault_injection.h"
#include "platform/file_object.h"
#include "platform/file_requests.h"
#include "platform/last_errno.h"
#include "platform/port_ring.h"
#include "platform/read_fast_path.h"
#include "platform/request_completion.h"
#include "platform/transfer_execution.h"
#include "platform/win32.h"

namespace quorvelin::platform {
namespace {

struct Transfer {
    RequestKind kind;
    std::byte *buffer;
    DWORD length;
    LPDWORD transferred;  // may be null
};

std::uint64_t offset_of(const OVERLAPPED &overlapped) {
    return (std::uint64_t{overlapped.OffsetHigh} << 32) | overlapped.Offset;
}

// Both offset halves 0xFFFFFFFF: Win32's "write at the end of the file".
constexpr std::uint64_t end_of_file_offset = ~std::uint64_t{0};

BOOL report_at_once(const TransferOutcome &outcome, const Transfer &transfer) {
    if (outcome.error != 0)
        return fail_with_errno(outcome.error);
    if (transfer.transferred != nullptr)
        *transfer.transferred = outcome.bytes;
    return TRUE;
}

// No OVERLAPPED: a blocking transfer at the descriptor's own position. A read
// at the end of the file succeeds with 0 bytes, as on Windows.
BOOL transfer_at_pointer(File &file, const Transfer &transfer) {
    if (const int error = file.ensure_blocking(); error != 0)
        return fail_with_errno(error);
    const TransferOutcome outcome =
        run_transfer(file.fd(), transfer.kind, transfer.buffer, transfer.length, 0, -1);
    return report_at_once(outcome, transfer);
}

// An OVERLAPPED on a file with no port has nowhere to report to later: the
// transfer runs to its end here, at the OVERLAPPED's offset.
BOOL transfer_without_port(File &file, const Transfer &transfer, OVERLAPPED &overlapped) {
    if (const int error = file.ensure_blocking(); error != 0)
        return fail_with_errno(error);
    const std::int64_t offset =
        file.positional() ? static_cast<std::int64_t>(offset_of(overlapped)) : -1;
    const TransferOutcome outcome =
        run_transfer(file.fd(), transfer.kind, transfer.buffer, transfer.length, 0, offset);
    overlapped.Internal = internal_of(outcome);
    overlapped.InternalHigh = outcome.bytes;
    if (outcome.end_of_file)
        return fail_with(ERROR_HANDLE_EOF);
    return report_at_once(outcome, transfer);
}

BOOL finish_at_once(File &file, const Transfer &transfer, OVERLAPPED &overlapped, DWORD bytes) {
    if (!complete_at_once(file, overlapped, bytes))
        return fail_with(ERROR_NOT_ENOUGH_MEMORY);
    if (transfer.transferred != nullptr)
        *transfer.transferred = bytes;
    return TRUE;
}

// Where the request's file reference comes from: a new one, or the handle's own
// (a close), which the failure path then drops.
enum class ReferenceFrom : std::uint8_t { new_one, handle };

BOOL submit(File &file, const Transfer &transfer, OVERLAPPED &overlapped, DWORD done,
            const FaultAction &fault, std::uint64_t offset,
            ReferenceFrom reference = ReferenceFrom::new_one) {
    auto *request = new (std::nothrow) IoRequest;
    if (request == nullptr) {
        if (reference == ReferenceFrom::handle)
            file.release();
        return fail_with(ERROR_NOT_ENOUGH_MEMORY);
    }
    request->file = &file;
    request->overlapped = &overlapped;
    request->buffer = transfer.buffer;
    request->length = transfer.length;
    request->done = done;
    request->offset = offset;
    request->kind = transfer.kind;
    request->fault = fault;
    if (reference == ReferenceFrom::new_one)
        file.retain();
    if (submit_to_ring(file, request))
        return fail_with(ERROR_IO_PENDING);
    RequestBackend *backend = request_backend();
    if (backend == nullptr || !backend->submit(request)) {
        if (request->lone_write)
            file.port()->lone_write_finished();
        delete request;
        file.release();  // a close: the handle's own, so the descriptor closes here
        return fail_with(ERROR_NOT_ENOUGH_MEMORY);
    }
    return fail_with(ERROR_IO_PENDING);
}

// A transfer that may wait for its data does so on a blocking descriptor
// (File::ensure_blocking); one finished inline never needs it.
BOOL go_asynchronous(File &file, const Transfer &transfer, OVERLAPPED &overlapped, DWORD done,
                     const FaultAction &fault, std::uint64_t offset) {
    if (const int error = file.ensure_blocking(); error != 0)
        return fail_with_errno(error);
    return submit(file, transfer, overlapped, done, fault, offset);
}

BOOL issue(File &file, const Transfer &transfer, OVERLAPPED &overlapped) {
    const std::uint64_t offset = offset_of(overlapped);
    const FaultAction fault = faults_armed() ? take_fault(file, transfer.kind) : FaultAction{};
    if (fault.kind != FaultKind::none)
        return go_asynchronous(file, transfer, overlapped, 0, fault, offset);
    if (transfer.length == 0)
        return finish_at_once(file, transfer, overlapped, 0);
    if (transfer.kind != RequestKind::read)
        return go_asynchronous(file, transfer, overlapped, 0, fault, offset);
    const InlineRead read =
        try_read_inline(file, transfer.buffer, transfer.length, offset_of(overlapped));
    switch (read.result) {
    case InlineReadResult::complete:
        return finish_at_once(file, transfer, overlapped, read.bytes);
    case InlineReadResult::end_of_file:
        overlapped.Internal = end_of_file_status;
        return fail_with(ERROR_HANDLE_EOF, end_of_file_status);
    case InlineReadResult::failed:
        return fail_with_errno(read.error);
    default:
        return go_asynchronous(file, transfer, overlapped, read.bytes, fault, offset);
    }
}

BOOL transfer(HANDLE handle, const Transfer &transfer, LPOVERLAPPED overlapped) {
    if (transfer.transferred != nullptr)
        *transfer.transferred = 0;
    File *file = file_from_handle(handle);
    if (file == nullptr)
        return FALSE;
    const bool allowed = transfer.kind == RequestKind::read ? file->can_read() : file->can_write();
    // Linux says EBADF for a descriptor not open for the transfer.
    if (!allowed)
        return fail_with(ERROR_ACCESS_DENIED, EBADF);
    if (transfer.buffer == nullptr && transfer.length > 0)
        return fail_with(ERROR_INVALID_PARAMETER);
    if (overlapped == nullptr) {
        // An overlapped handle needs an OVERLAPPED: Windows would report a
        // transfer still running as done.
        return file->overlapped() ? fail_with(ERROR_INVALID_PARAMETER)
                                  : transfer_at_pointer(*file, transfer);
    }
    Transfer chosen = transfer;
    if (transfer.kind == RequestKind::write && offset_of(*overlapped) == end_of_file_offset) {
        // Appends only go through a port: their order is kept by the backend.
        if (file->port() == nullptr || !file->positional())
            return fail_with(ERROR_INVALID_PARAMETER);
        chosen.kind = RequestKind::append;
    } else if (offset_of(*overlapped) > std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
        return fail_with(ERROR_INVALID_PARAMETER);
    }
    overlapped->Internal = EINPROGRESS;
    overlapped->InternalHigh = 0;
    if (file->port() == nullptr)
        return transfer_without_port(*file, chosen, *overlapped);
    return issue(*file, chosen, *overlapped);
}

// A request with no bytes to move (fsync, ftruncate): always asynchronous.
BOOL file_request(HANDLE handle, RequestKind kind, std::uint64_t argument,
                  LPOVERLAPPED overlapped) {
    File *file = file_from_handle(handle);
    if (file == nullptr)
        return FALSE;
    if (!file->can_write())
        return fail_with(ERROR_ACCESS_DENIED, EBADF);  // as Linux says for such a descriptor
    if (overlapped == nullptr || file->port() == nullptr)
        return fail_with(ERROR_INVALID_PARAMETER);
    overlapped->Internal = EINPROGRESS;
    overlapped->InternalHigh = 0;
    const Transfer none{kind, nullptr, 0, nullptr};
    const FaultAction fault = faults_armed() ? take_fault(*file, kind) : FaultAction{};
    return submit(*file, none, *overlapped, 0, fault, argument);
}

}  // namespace
}  // namespace quorvelin::platform

using namespace quorvelin::platform;

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes_to_read, LPDWORD bytes_read,
              LPOVERLAPPED overlapped) {
    const Transfer read{RequestKind::read, static_cast<std::byte *>(buffer), bytes_to_read,
                        bytes_read};
    return transfer(file, read, overlapped);
}

// The data is not copied: as on Windows, the caller's buffer must stay alive
// and unchanged until the request has finished.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes_to_write, LPDWORD bytes_written,
               LPOVERLAPPED overlapped) {
    const Transfer write{RequestKind::write, static_cast<std::byte *>(const_cast<void *>(buffer)),
                         bytes_to_write, bytes_written};
    return transfer(file, write, overlapped);
}

namespace quorvelin::platform {

BOOL flush_file_overlapped(HANDLE file, LPOVERLAPPED overlapped) {
    return file_request(file, RequestKind::flush, 0, overlapped);
}

BOOL set_file_size_overlapped(HANDLE file, std::int64_t size, LPOVERLAPPED overlapped) {
    if (size < 0)
        return fail_with(ERROR_INVALID_PARAMETER);
    return file_request(file, RequestKind::set_size, static_cast<std::uint64_t>(size), overlapped);
}

BOOL close_file_overlapped(HANDLE handle, LPOVERLAPPED overlapped) {
    File *file = file_from_handle(handle);
    if (file == nullptr)
        return FALSE;
    // A lent descriptor is never associated: it has no port either.
    if (overlapped == nullptr || file->port() == nullptr) {
        CloseHandle(handle);
        return fail_with(ERROR_INVALID_PARAMETER);
    }
    if (!file->mark_closed())
        return fail_with(ERROR_INVALID_HANDLE);
    overlapped->Internal = EINPROGRESS;
    overlapped->InternalHigh = 0;
    // The handle's own reference passes to the request: no moment exists where the
    // calling thread could drop the last one.
    const Transfer none{RequestKind::close, nullptr, 0, nullptr};
    return submit(*file, none, *overlapped, 0, FaultAction{}, 0, ReferenceFrom::handle);
}

}  // namespace quorvelin::platform

BOOL CancelIoEx(HANDLE handle, LPOVERLAPPED overlapped) {
    File *file = file_from_handle(handle);
    if (file == nullptr)
        return FALSE;
    // With no backend yet, no request of the file can be in flight.
    RequestBackend *backend = request_backend();
    CancelResult result = backend != nullptr ? backend->cancel(file, overlapped) : CancelResult{};
    // A ring is reached only from its own thread: elsewhere its requests run on.
    Port *port = file->port();
    if (PortRing *ring = port != nullptr ? port->ring_here() : nullptr) {
        const CancelResult in_ring = ring->cancel(file, overlapped);
        result.running = result.running || in_ring.running;
    }
    if (result.cancelled == 0 && !result.running)
        return fail_with(ERROR_NOT_FOUND);
    return TRUE;
}
