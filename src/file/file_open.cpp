// Opening a file by path or by C runtime descriptor: an overlapped handle of the
// file's own, registered with the completion engine.
#include <nanobind/nanobind.h>

#include <mutex>
#include <stdexcept>
#include <string>

#include "engine/iocp_manager.h"
#include "file/open_mode.h"
#include "file/windows_io_backend.h"
#include "platform/file_kind.h"
#include "pools/handle_pool.h"
#include "py/path_argument.h"
#include "py/py_globals.h"
#include "py/win32_error.h"

namespace quorvelin::file {

namespace nb = nanobind;

namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The text of an open refused for the file's kind (platform/file_kind.h); by path
// the layer reports such a refusal, and only it, with ERROR_SEEK_ON_DEVICE.
constexpr const char *unserved_kind_text = "Not a regular file or block device";

// The loop the file will belong to, and its bound create_future.
struct LoopBinding {
    nb::object loop;
    nb::object create_future;
};

LoopBinding running_loop_binding() {
    if (!py::py_globals.get_running_loop || !py::py_globals.create_future) {
        throw std::runtime_error("quorvelin failed to initialise; files cannot be opened");
    }
    PyObject *loop = PyObject_CallNoArgs(py::py_globals.get_running_loop);
    if (!loop) {
        throw nb::python_error();
    }
    LoopBinding binding{nb::steal(loop), nb::object()};
    PyObject *create_future = PyObject_GetAttr(loop, py::py_globals.create_future);
    if (!create_future) {
        throw nb::python_error();
    }
    binding.create_future = nb::steal(create_future);
    return binding;
}

// Registration owns the handle: on any failure it has closed it before throwing.
std::uint64_t register_handle(HANDLE handle, LoopBinding &binding, bool append,
                              const pools::HandleKey &key) {
    return engine::IocpManager::instance().register_file(handle, binding.loop.release().ptr(),
                                                         binding.create_future.ptr(), append, key,
                                                         true);
}

// Append mode starts at the end the file had when it was registered.
void start_at_end(std::uint64_t session_id) {
    if (std::shared_ptr<engine::Session> session =
            engine::IocpManager::instance().find_session(session_id)) {
        std::lock_guard lock(session->mutex);
        session->position = session->file_size;
    }
}

// The handle of an open by path: from the handle pool when the disposition lets the
// pool serve it, else a new one. `key` gets the path only in the first case.
HANDLE open_path_handle(const py::PathArgument &path, DWORD access, DWORD disposition,
                        pools::HandleKey &key) {
    key.desired_access = access;
    key.creation_disposition = disposition;
    if (disposition == OPEN_EXISTING || disposition == OPEN_ALWAYS) {
        key = pools::make_handle_key(path.wide, access, disposition);
        const HANDLE cached = pools::HandlePool::instance().take_handle(key);
        if (cached != INVALID_HANDLE_VALUE) {
            return cached;
        }
    }
    const HANDLE handle = CreateFileW(path.wide.c_str(), access, share_all, nullptr, disposition,
                                      FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        throw py::Win32Error(error,
                             error == ERROR_SEEK_ON_DEVICE ? unserved_kind_text
                                                           : "Failed to open file",
                             path.filename);
    }
    return handle;
}

// A descriptor has a final path when it names a regular file that still exists.
// Windows reports a path that does not fit (with its NUL) by a length of at least
// the buffer's size, so only shorter results are paths.
bool final_path(HANDLE handle, std::u16string &path) {
    WCHAR buffer[MAX_PATH];
    const DWORD length =
        GetFinalPathNameByHandleW(handle, buffer, MAX_PATH, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= MAX_PATH) {
        return false;
    }
    path.assign(buffer, length);
    if (path.starts_with(u"\\\\?\\")) {
        path.erase(0, 4);
    }
    return true;
}

// Reopens the descriptor's file by its final path for overlapped I/O, with read and
// write access whatever the mode.
HANDLE reopen_by_path(const std::u16string &path, DWORD disposition) {
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share_all,
                                      nullptr, disposition, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        throw py::Win32Error(error, "Failed to reopen fd with OVERLAPPED flag");
    }
    return handle;
}

// A duplicate of the descriptor's handle: read and write access if the descriptor
// allows it, else the access it has. Closes an owned descriptor either way.
HANDLE duplicate_descriptor(HANDLE handle, int fd, bool owns_fd) {
    const HANDLE process = GetCurrentProcess();
    HANDLE duplicate = INVALID_HANDLE_VALUE;
    DWORD error = 0;
    if (!DuplicateHandle(process, handle, process, &duplicate, GENERIC_READ | GENERIC_WRITE, FALSE,
                         0) &&
        !DuplicateHandle(process, handle, process, &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        error = GetLastError();
        duplicate = INVALID_HANDLE_VALUE;
    }
    if (owns_fd) {
        _close(fd);
    }
    if (duplicate == INVALID_HANDLE_VALUE) {
        throw py::Win32Error(error, "Failed to duplicate handle from fd");
    }
    return duplicate;
}

// The overlapped handle for a caller's descriptor.
HANDLE open_descriptor_handle(int fd, DWORD disposition, bool owns_fd) {
    const auto crt_handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (crt_handle == nullptr || crt_handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        throw py::Win32Error(error, "Failed to get handle from fd");
    }
    if (!platform::check_served_file_kind(crt_handle)) {
        const DWORD error = GetLastError();
        if (owns_fd) {
            _close(fd);
        }
        throw py::Win32Error(error, unserved_kind_text);
    }
    std::u16string path;
    if (!final_path(crt_handle, path)) {
        return duplicate_descriptor(crt_handle, fd, owns_fd);
    }
    if (owns_fd) {
        _close(fd);
    }
    return reopen_by_path(path, disposition);
}

}  // namespace

WindowsIOBackend::WindowsIOBackend(const py::PathArgument &path, std::string_view mode_text) {
    LoopBinding binding = running_loop_binding();
    const OpenMode mode = parse_open_mode(mode_text);
    pools::HandleKey key;
    const HANDLE handle = open_path_handle(path, desired_access(mode), path_disposition(mode), key);
    session_id = register_handle(handle, binding, mode.append, key);
    if (mode.append) {
        start_at_end(session_id);
    }
}

WindowsIOBackend::WindowsIOBackend(int fd, std::string_view mode_text, bool owns_fd) {
    LoopBinding binding = running_loop_binding();
    const OpenMode mode = parse_open_mode(mode_text);
    pools::HandleKey key;
    key.desired_access = GENERIC_READ | GENERIC_WRITE;
    key.creation_disposition = descriptor_disposition(mode);
    const HANDLE handle = open_descriptor_handle(fd, key.creation_disposition, owns_fd);
    session_id = register_handle(handle, binding, mode.append, key);
    if (mode.append) {
        start_at_end(session_id);
    }
}

}  // namespace quorvelin::file
