// seek, tell, truncate and flush: no overlapped request; each returns a future that
// is already settled.
#include <limits>
#include <mutex>

#include "py/future_results.h"
#include "file/operation_start.h"
#include "file/windows_io_backend.h"

namespace quorvelin::file {

namespace {

enum class SeekError { none, bad_whence, negative, overflow };

// Moves the position under the mutex; on an error the position stays where it was.
SeekError move_position(engine::Session &session, std::int64_t offset, std::int32_t whence,
                        std::int64_t &target) {
    std::lock_guard lock(session.mutex);
    std::int64_t base = 0;  // never negative: positions and sizes start at 0
    switch (whence) {
    case 0:
        break;
    case 1:
        base = session.position;
        break;
    case 2:
        base = session.file_size;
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

// Puts the system file pointer back where truncate found it; the result is not needed.
void restore_pointer(HANDLE handle, LARGE_INTEGER saved) {
    SetFilePointerEx(handle, saved, nullptr, FILE_BEGIN);
}

// Sets the file's length with the system file pointer, which overlapped transfers
// never use, and puts the pointer back. On failure gives the error and the message.
bool set_length(HANDLE handle, std::int64_t size, DWORD &code, const char *&message) {
    message = "SetFilePointerEx failed";
    LARGE_INTEGER saved{};
    if (!SetFilePointerEx(handle, LARGE_INTEGER{}, &saved, FILE_CURRENT)) {
        code = GetLastError();
        return false;
    }
    LARGE_INTEGER target{};
    target.QuadPart = size;
    if (!SetFilePointerEx(handle, target, nullptr, FILE_BEGIN)) {
        code = GetLastError();
        restore_pointer(handle, saved);
        return false;
    }
    if (!SetEndOfFile(handle)) {
        code = GetLastError();
        message = "SetEndOfFile failed";
        restore_pointer(handle, saved);
        return false;
    }
    restore_pointer(handle, saved);
    return true;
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

PyObject *WindowsIOBackend::truncate(std::int64_t size) {
    auto [session, future] = begin_operation(session_id);
    if (!session) {
        return future;
    }
    if (size < 0) {
        return py::reject_future(future, py::value_error("negative size not allowed"));
    }
    DWORD code = 0;
    const char *message = nullptr;
    if (!set_length(session->handle.load(), size, code, message)) {
        return py::reject_future(future, py::os_error(code, message));
    }
    {
        std::lock_guard lock(session->mutex);
        session->file_size = size;
        if (session->position > size) {
            session->position = size;
        }
    }
    return py::resolve_future(future, Py_NewRef(Py_None));
}

PyObject *WindowsIOBackend::flush() {
    auto [session, future] = begin_operation(session_id);
    if (!session) {
        return future;
    }
    if (!FlushFileBuffers(session->handle.load())) {
        return py::reject_future(future, py::os_error(GetLastError(), "FlushFileBuffers failed"));
    }
    return py::resolve_future(future, Py_NewRef(Py_None));
}

}  // namespace quorvelin::file
