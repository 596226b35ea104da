// read, read_at and readinto: reserve the range under the session's mutex, then
// issue one overlapped ReadFile outside it.
#include <algorithm>
#include <mutex>
#include <new>

#include "py/future_results.h"
#include "file/operation_start.h"
#include "file/transfer.h"
#include "file/windows_io_backend.h"

namespace quorvelin::file {

namespace {

struct ReadRange {
    std::int64_t offset = 0;
    std::int64_t count = 0;  // 0 to max_transfer
};

// The part of a read at `offset` that lies below the cached size, capped at one
// request's limit (a longer read comes back short). `wanted` < 0 means to the end.
std::int64_t clamp_read(std::int64_t file_size, std::int64_t offset, std::int64_t wanted) {
    const std::int64_t remaining = file_size - offset;
    if (remaining <= 0) {
        return 0;
    }
    const std::int64_t count = (wanted < 0 || wanted > remaining) ? remaining : wanted;
    return std::min(count, max_transfer);
}

// Reserves the next bytes at `position` so concurrent reads get consecutive ranges.
ReadRange reserve_at_position(engine::Session &session, std::int64_t wanted) {
    std::lock_guard lock(session.mutex);
    const ReadRange range{session.position,
                          clamp_read(session.file_size, session.position, wanted)};
    session.position += range.count;
    return range;
}

ReadRange range_at(engine::Session &session, std::int64_t offset, std::int64_t wanted) {
    std::lock_guard lock(session.mutex);
    return {offset, clamp_read(session.file_size, offset, wanted)};
}

// A reservation whose request could not be issued is given back, unless the
// position has moved on since (then its bytes are skipped, as after a failed read).
void give_back(engine::Session &session, const ReadRange &range) {
    std::lock_guard lock(session.mutex);
    if (session.position == range.offset + range.count) {
        session.position = range.offset;
    }
}

// A read into a buffer of the record's own; the result is a bytes object.
PyObject *read_into_bytes(engine::Session &session, PyObject *future, const ReadRange &range,
                          bool reserved_position) {
    if (range.count == 0) {
        return py::resolve_future(future, PyBytes_FromStringAndSize(nullptr, 0));
    }
    pools::IoOperation *operation = nullptr;
    try {
        operation = pools::IoOperation::create(static_cast<std::uint64_t>(range.count), future,
                                        pools::OperationKind::read, session.buffer_size);
    } catch (const std::bad_alloc &) {
        if (reserved_position) {
            give_back(session, range);
        }
        return py::reject_future(future, py::memory_error());
    }
    return issue_transfer(TransferKind::read, session, *operation, range.offset,
                          static_cast<DWORD>(range.count), future);
}

// Releases a view that no record took over.
PyObject *answer_without_view(PyObject *future, Py_buffer &view, PyObject *value) {
    PyBuffer_Release(&view);
    return py::resolve_future(future, value);
}

}  // namespace

PyObject *WindowsIOBackend::read(std::int64_t size) {
    auto [session, future] = begin_operation(session_id);
    if (!session) {
        return future;
    }
    if (transfers_refused(*session)) {
        return py::reject_future(future, py::interrupted_error());
    }
    return read_into_bytes(*session, future, reserve_at_position(*session, size), true);
}

PyObject *WindowsIOBackend::read_at(std::int64_t offset, std::int64_t size) {
    auto [session, future] = begin_operation(session_id);
    if (!session) {
        return future;
    }
    if (offset < 0) {
        return py::reject_future(future, py::value_error("negative offset not allowed"));
    }
    if (transfers_refused(*session)) {
        return py::reject_future(future, py::interrupted_error());
    }
    return read_into_bytes(*session, future, range_at(*session, offset, size), false);
}

PyObject *WindowsIOBackend::readinto(PyObject *buffer) {
    auto [session, future] = begin_operation(session_id);
    if (!session) {
        return future;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(buffer, &view, PyBUF_WRITABLE) != 0) {
        PyErr_Clear();
        return py::reject_future(future, py::value_error("readinto() requires a writable buffer"));
    }
    if (view.len == 0) {
        return answer_without_view(future, view, PyLong_FromLong(0));
    }
    const ReadRange range = reserve_at_position(*session, view.len);
    if (range.count == 0) {
        return answer_without_view(future, view, PyLong_FromLong(0));
    }
    pools::IoOperation *operation = nullptr;
    try {
        operation = pools::IoOperation::create_view(buffer, view, static_cast<std::uint64_t>(range.count),
                                             future);
    } catch (const std::bad_alloc &) {
        give_back(*session, range);
        PyBuffer_Release(&view);
        return py::reject_future(future, py::memory_error());
    }
    return issue_transfer(TransferKind::read, *session, *operation, range.offset,
                          static_cast<DWORD>(range.count), future);
}

}  // namespace quorvelin::file
