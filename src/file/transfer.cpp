/*
 * Starts one overlapped read or write and settles its future at once unless the system reports the
 * request as pending. The record is destroyed here on immediate success or failure, and is left
 * alone once pending.
 */
#include "file/transfer.h"

#include "engine/loop_state.h"
#include "py/future_results.h"

namespace quorvelin::file {

namespace {

// Splits the offset into the two 32-bit halves OVERLAPPED wants: 0x100000005 becomes Offset 5 and
// OffsetHigh 1.
void set_offset(OVERLAPPED &overlapped, std::int64_t offset) {
    const auto value = static_cast<std::uint64_t>(offset);
    overlapped.Offset = static_cast<DWORD>(value & 0xFFFFFFFFu);
    overlapped.OffsetHigh = static_cast<DWORD>(value >> 32);
}

BOOL issue(TransferKind kind, HANDLE handle, pools::IoOperation &operation, DWORD count,
           DWORD &transferred) {
    if (kind == TransferKind::read) {
        return ReadFile(handle, operation.data(), count, &transferred, &operation.overlapped);
    }
    return WriteFile(handle, operation.data(), count, &transferred, &operation.overlapped);
}

}  // namespace

PyObject *issue_transfer(TransferKind kind, engine::Session &session, pools::IoOperation &operation,
                         std::int64_t offset, DWORD count, PyObject *future) {
    set_offset(operation.overlapped, offset);
    // Counted before the system sees the request; both immediate outcomes below take the count
    // back with request_finished.
    session.request_started();
    DWORD transferred = 0;
    if (issue(kind, session.handle.load(), operation, count, transferred)) {
        // No packet follows (the handle skips the port on success): the record ends here.
        PyObject *value = operation.success_value(transferred);
        session.request_finished();
        // The value was taken from the record above, so nothing needs the record any more.
        pools::IoOperation::destroy(&operation);
        return py::resolve_future(future, value);
    }
    // Read before any other call, which could overwrite the thread's last error.
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
        // The record is the engine's now, but no worker can dispatch it while this
        // thread holds the interpreter lock.
        operation.bind_set_result();
        session.loop_state->request_pending();
        return future;
    }
    session.request_finished();
    operation.state.store(pools::OperationState::failed_at_issue);
    pools::IoOperation::destroy(&operation);
    return py::reject_future(future,
                         py::os_error(error, kind == TransferKind::read ? "ReadFile failed"
                                                                    : "WriteFile failed"));
}

}  // namespace quorvelin::file
