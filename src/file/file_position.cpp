// seek and tell work on the position alone and return settled futures; truncate
// and flush are requests like reads and writes, performed off the loop's thread,
// after the writes issued before them (and before anything issued after them).
#include <algorithm>
#include <limits>
#include <mutex>
#include <new>

#include "engine/requests.h"
#include "file/file_size.h"
#include "file/operation_start.h"
#include "file/windows_io_backend.h"
#include "py/future_results.h"

namespace quorvelin::file {

namespace {

enum class SeekError { none, bad_whence, negative, overflow };

// Moves the position under the mutex; on an error the position stays where it was.
SeekError move_position(engine::Session &session, std::int64_t offset, std::int32_t whence,
                        std::int64_t &target) {
    const std::int64_t end = whence == 2 ? current_end(session) : 0;
    std::lock_guard lock(session.mutex);
    std::int64_t base = 0;  // never negative: positions and sizes start at 0
    switch (whence) {
    case 0:
        break;
    case 1:
        base = session.position;
        break;
    case 2:
        base = end;
        break;
    default:
        return SeekError::bad_whence;
    }
    if (offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset) {
        return SeekError::overflow;
    }
    target = base + offset;
    if (target < 0) {
        return SeekError::negative;
    }
    session.position = target;
    session.ledger.position_placed();
    return SeekError::none;
}

PyObject *seek_exception(SeekError error) {
    switch (error) {
    case SeekError::bad_whence:
        return py::value_error("Invalid whence value");
    case SeekError::negative:
        return py::value_error("negative seek position");
    default:
        return py::overflow_error("seek position exceeds INT64_MAX");
    }
}

// A request with no bytes to move: its value is None.
pools::IoOperation *file_request(engine::Session &session, PyObject *future,
                                 pools::OperationPurpose purpose, const char *failure_message) {
    pools::IoOperation *operation =
        pools::IoOperation::create(0, future, pools::OperationKind::no_value, session.buffer_size);
    operation->purpose = purpose;
    operation->failure_message = failure_message;
    return operation;
}

}  // namespace

PyObject *WindowsIOBackend::seek(std::int64_t offset, std::int32_t whence) {
    auto [session, future] = begin_operation(session_id);
    if (!session) {
        return future;
    }
    std::int64_t target = 0;
    const SeekError error = move_position(*session, offset, whence, target);
    if (error != SeekError::none) {
        return py::reject_future(future, seek_exception(error));
    }
    return py::resolve_future(future, PyLong_FromLongLong(target));
}

PyObject *WindowsIOBackend::tell() {
    auto [session, future] = begin_operation(session_id);
    if (!session) {
        return future;
    }
    std::int64_t position = 0;
    {
        std::lock_guard lock(session->mutex);
        position = session->position;
    }
    return py::resolve_future(future, PyLong_FromLongLong(position));
}

// The new length counts for the file's position and cached size at once, as it
// will for every request issued after this one; a truncation that fails puts
// them back.
PyObject *WindowsIOBackend::truncate(std::int64_t size) {
    auto [session, future] = begin_operation(session_id);
    if (!session) {
        return future;
    }
    if (size < 0) {
        return py::reject_future(future, py::value_error("negative size not allowed"));
    }
    pools::IoOperation *operation = nullptr;
    try {
        operation = file_request(*session, future, pools::OperationPurpose::set_size,
                                 "SetEndOfFile failed");
    } catch (const std::bad_alloc &) {
        return py::reject_future(future, py::memory_error());
    }
    {
        std::lock_guard lock(session->mutex);
        operation->reservation.offset = size;
        operation->reservation.size_before = session->file_size;
        operation->reservation.position_before = session->position;
        session->file_size = size;
        session->position = std::min(session->position, size);
        session->ledger.size_placed();
    }
    return engine::submit_request(*session, *operation, future);
}

// Completes once every write issued before it has been performed and the data
// is durable.
PyObject *WindowsIOBackend::flush() {
    auto [session, future] = begin_operation(session_id);
    if (!session) {
        return future;
    }
    pools::IoOperation *operation = nullptr;
    try {
        operation = file_request(*session, future, pools::OperationPurpose::flush,
                                 "FlushFileBuffers failed");
    } catch (const std::bad_alloc &) {
        return py::reject_future(future, py::memory_error());
    }
    return engine::submit_request(*session, *operation, future);
}

}  // namespace quorvelin::file
