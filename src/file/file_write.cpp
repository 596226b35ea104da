// write and write_at: copy the caller's bytes into a record, reserve the range under
// the session's mutex, then issue one overlapped WriteFile outside it.
#include <cstring>
#include <mutex>
#include <new>
#include <optional>

#include "engine/file_range.h"
#include "engine/requests.h"
#include "file/operation_start.h"
#include "file/windows_io_backend.h"
#include "py/future_results.h"
#include "py/py_globals.h"

namespace quorvelin::file {

namespace {

// One request moves at most this many bytes: the Win32 count is 32 bits wide.
constexpr std::int64_t max_transfer = 0xFFFFFFFFll;

// Where a write lands. A plain write (offset < 0) goes to the position and moves
// it past its range; a positional write leaves the position alone. Either raises
// the cached size when it ends beyond it, so concurrent writes get consecutive
// ranges; the session's ledger keeps the range until it has given back what did
// not land. Returns false, reserving nothing, when the end would pass the
// largest file offset.
bool reserve_write(engine::Session &session, std::int64_t offset, std::int64_t length,
                   pools::Reservation &reservation) {
    std::lock_guard lock(session.mutex);
    const bool positional = offset >= 0;
    const std::int64_t start = positional ? offset : session.position;
    const std::optional<std::int64_t> end = engine::transfer_end(start, length);
    if (!end) {
        return false;
    }
    reservation.offset = start;
    reservation.length = length;
    reservation.size_before = session.file_size;
    reservation.moves_position = !positional;
    reservation.ticket = session.ledger.record(
        {start, length, session.file_size, reservation.moves_position, true});
    if (!positional) {
        session.position = *end;
    }
    if (*end > session.file_size) {
        session.file_size = *end;
    }
    return true;
}

// Refusals raised at the call rather than through a future.
bool refuse_at_call(const engine::Session &session, const Py_buffer &data, std::int64_t offset) {
    if (offset >= 0 && session.append) {
        PyErr_SetString(py::py_globals.ValueError, "write_at() does not support append mode");
        return true;
    }
    if (data.len > max_transfer) {
        PyErr_SetString(PyExc_OverflowError, "write buffer exceeds 4 GiB - 1");
        return true;
    }
    return false;
}

// The record of a write. A large bytes object is written from its own memory:
// copying megabytes would hold the loop's thread, and bytes cannot change while
// the write runs. Anything else is copied, so the caller may change or resize
// it as soon as the call returns. Throws std::bad_alloc.
pools::IoOperation *new_write(const engine::Session &session, const Py_buffer &data,
                              PyObject *future) {
    const auto length = static_cast<std::uint64_t>(data.len);
    if (length > session.buffer_size && data.obj != nullptr && PyBytes_CheckExact(data.obj) &&
        data.buf == PyBytes_AsString(data.obj) && data.len == PyBytes_Size(data.obj)) {
        return pools::IoOperation::create_from_bytes(data.obj, future);
    }
    pools::IoOperation *operation =
        pools::IoOperation::create(length, future, pools::OperationKind::write,
                                   session.buffer_size);
    std::memcpy(operation->data(), data.buf, static_cast<std::size_t>(data.len));
    return operation;
}

}  // namespace

// In append mode a plain write lands at the end of the file as it is when the
// write is performed, whoever else appends; the file's appends land in the order
// they were issued.
PyObject *WindowsIOBackend::write(const Py_buffer &data, std::int64_t offset) {
    PyObject *settled = nullptr;
    std::shared_ptr<engine::Session> session = find_open_session(session_id, settled);
    if (!session) {
        return settled;
    }
    if (refuse_at_call(*session, data, offset)) {
        return nullptr;
    }
    PyObject *future = py::file_future(session->create_future);
    if (!future) {
        return nullptr;
    }
    if (transfers_refused(*session)) {
        return py::reject_future(future, py::interrupted_error());
    }
    if (data.len == 0) {
        return py::resolve_future(future, PyLong_FromLong(0));
    }
    // The record comes first: a write that cannot get its memory reserves nothing.
    pools::IoOperation *operation = nullptr;
    try {
        operation = new_write(*session, data, future);
    } catch (const std::bad_alloc &) {
        return py::reject_future(future, py::memory_error());
    }
    if (offset < 0 && session->append) {
        operation->purpose = pools::OperationPurpose::append;
    } else if (!reserve_write(*session, offset, data.len, operation->reservation)) {
        pools::IoOperation::destroy(operation);
        return py::reject_future(future, past_largest_offset("WriteFile failed"));
    }
    return engine::submit_request(*session, *operation, future);
}

}  // namespace quorvelin::file
