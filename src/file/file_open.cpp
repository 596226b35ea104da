// Opening a file by path or by C runtime descriptor: an overlapped handle of the
// file's own, registered with the completion engine.
#include <nanobind/nanobind.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/iocp_manager.h"
#include "file/open_mode.h"
#include "file/windows_io_backend.h"
#include "platform/descriptor_adoption.h"
#include "platform/file_kind.h"
#include "platform/file_opening.h"
#include "platform/last_errno.h"
#include "pools/handle_pool.h"
#include "py/path_argument.h"
#include "py/py_globals.h"
#include "py/os_failure.h"

namespace quorvelin::file {

namespace nb = nanobind;

namespace {

// The text of an open refused for the file's kind (platform/file_kind.h); by path
// the layer reports such a refusal, and only it, with ESPIPE.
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

// A new handle, and the size its opener learnt; a handle kept since an earlier
// open comes without one.
struct OpenedHandle {
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::optional<std::int64_t> size;
};

OpenedHandle newly_opened(HANDLE handle, const platform::FileFacts &facts) {
    return {handle, static_cast<std::int64_t>(facts.size)};
}

// Registration owns the handle: on any failure it has closed it before throwing.
std::uint64_t register_handle(const OpenedHandle &opened, LoopBinding &binding, bool append,
                              const pools::HandleKey &key) {
    return engine::IocpManager::instance().register_file(
        opened.handle, binding.loop.release().ptr(), binding.create_future.ptr(), append, key,
        true, opened.size);
}

// Append mode starts at the end the file had when it was registered.
void start_at_end(std::uint64_t session_id) {
    if (std::shared_ptr<engine::Session> session =
            engine::IocpManager::instance().find_session(session_id)) {
        std::lock_guard lock(session->mutex);
        session->position = session->file_size;
    }
}

// Truncating can wait for the device (freeing a large file's blocks), so a mode
// that truncates opens without it and makes the truncation the file's first
// request: everything issued after waits for it. A file that is empty already
// needs none.
DWORD opening_disposition(DWORD disposition) {
    return disposition == CREATE_ALWAYS ? OPEN_ALWAYS : disposition;
}

// The handle of an open by path: from the handle pool when the disposition lets the
// pool serve it, else a new one. `key` gets the path only in the first case.
OpenedHandle open_path_handle(const py::PathArgument &path, DWORD access, DWORD disposition,
                              pools::HandleKey &key) {
    key.desired_access = access;
    key.creation_disposition = disposition;
    if (disposition == OPEN_EXISTING || disposition == OPEN_ALWAYS) {
        key = pools::make_handle_key(path.bytes, access, disposition);
        const HANDLE cached = pools::HandlePool::instance().take_handle(key);
        if (cached != INVALID_HANDLE_VALUE) {
            return {cached, std::nullopt};
        }
    }
    platform::FileFacts facts;
    const HANDLE handle = platform::open_file(path.bytes.c_str(), access,
                                              opening_disposition(disposition),
                                              FILE_FLAG_OVERLAPPED, &facts);
    if (handle == INVALID_HANDLE_VALUE) {
        const int error = platform::last_errno();
        throw py::OsFailure(error, error == ESPIPE ? unserved_kind_text : "Failed to open file",
                            path.filename,
                            facts.folder_missing ? platform::FailureKind::open_in_missing_folder
                                                 : platform::FailureKind::call);
    }
    return newly_opened(handle, facts);
}

// What a descriptor serves a mode with: its own open file and access, never a
// reopen by name. A mode that asks for access the descriptor lacks is refused
// before anything is written or truncated, with the error using the descriptor
// would give. An owned descriptor is closed whenever it is refused. The checks
// use what taking the descriptor learnt: nothing is asked of the system twice.
OpenedHandle open_descriptor_handle(int fd, const OpenMode &mode, bool owns_fd) {
    platform::FileFacts facts;
    // The caller that keeps its descriptor may close it whenever it likes: the
    // file gets a duplicate of its own, on the same open file.
    const HANDLE handle = owns_fd ? platform::adopt_descriptor(fd, &facts)
                                  : platform::duplicate_descriptor(fd, &facts);
    if (handle == INVALID_HANDLE_VALUE) {
        const int error = platform::last_errno();
        const bool not_open = error == EBADF;
        const py::OsFailure failure(error, owns_fd || not_open
                                               ? "Failed to get handle from fd"
                                               : "Failed to duplicate handle from fd");
        if (owns_fd && !not_open) {
            _close(fd);
        }
        throw failure;
    }
    const auto refuse = [&](int error, const char *text) {
        CloseHandle(handle);  // the owned descriptor, or the duplicate
        throw py::OsFailure(error, text);
    };
    if (const int unserved = platform::unserved_kind_errno(facts.mode); unserved != 0) {
        refuse(unserved, unserved_kind_text);
    }
    // A mode that writes needs write access; one that only reads, read access.
    // Reads of an updating mode on a write-only descriptor fail as reading it does.
    const DWORD needed = mode.write ? GENERIC_WRITE : GENERIC_READ;
    if ((platform::handle_access(handle) & needed) != needed) {
        refuse(EBADF, "Bad file descriptor");
    }
    // The descriptor's file exists: an exclusive creation cannot succeed.
    if (descriptor_disposition(mode) == CREATE_NEW) {
        refuse(EEXIST, "Failed to reopen fd with OVERLAPPED flag");
    }
    return newly_opened(handle, facts);
}

void truncate_first(WindowsIOBackend &file, std::uint64_t session_id) {
    std::shared_ptr<engine::Session> session =
        engine::IocpManager::instance().find_session(session_id);
    if (!session) {
        return;
    }
    {
        std::lock_guard lock(session->mutex);
        if (session->file_size == 0) {
            return;
        }
    }
    // Nobody awaits it: a failure is reported by asyncio as an exception never retrieved.
    PyObject *future = file.truncate(0);
    if (future == nullptr) {
        throw nb::python_error();
    }
    Py_DECREF(future);
}

}  // namespace

WindowsIOBackend::WindowsIOBackend(const py::PathArgument &path, std::string_view mode_text) {
    LoopBinding binding = running_loop_binding();
    const OpenMode mode = parse_open_mode(mode_text);
    pools::HandleKey key;
    const DWORD disposition = path_disposition(mode);
    const OpenedHandle opened = open_path_handle(path, desired_access(mode), disposition, key);
    session_id = register_handle(opened, binding, mode.append, key);
    start(disposition, mode.append);
}

WindowsIOBackend::WindowsIOBackend(int fd, std::string_view mode_text, bool owns_fd) {
    LoopBinding binding = running_loop_binding();
    const OpenMode mode = parse_open_mode(mode_text);
    pools::HandleKey key;
    const OpenedHandle opened = open_descriptor_handle(fd, mode, owns_fd);
    key.desired_access = platform::handle_access(opened.handle);
    key.creation_disposition = descriptor_disposition(mode);
    session_id = register_handle(opened, binding, mode.append, key);
    start(key.creation_disposition, mode.append);
}

// A constructor that fails here has registered the file: it is closed again.
void WindowsIOBackend::start(DWORD disposition, bool append) {
    try {
        if (disposition == CREATE_ALWAYS) {
            truncate_first(*this, session_id);
        }
    } catch (...) {
        _close_impl();
        throw;
    }
    if (append) {
        start_at_end(session_id);
    }
}

}  // namespace quorvelin::file
