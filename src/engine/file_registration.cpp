// IocpManager, its files: registering a handle, and closing one file or all of
// them through the session's closing steps.
#include <optional>
#include <stdexcept>

#include "config/config.h"
#include "engine/iocp_manager.h"
#include "py/interpreter_lock.h"
#include "py/win32_error.h"

namespace quorvelin::engine {

namespace {

// Close-all waits about half a second for all files together, whatever each
// file's own close time-out.
constexpr std::chrono::milliseconds close_all_wait_limit{511};

void copy_settings(Session &session) {
    const config::ConfigRecord settings = config::Config::instance().snapshot();
    session.buffer_size = settings.buffer_size;
    session.buffer_pool_max = settings.buffer_pool_max;
    session.close_timeout_ms = settings.close_timeout_ms;
}

// The last pointers release Python references: only with the interpreter lock,
// and never once the interpreter is finalizing (then they are left alone).
void drop_sessions(SessionList &sessions) {
    if (PyGILState_Check()) {
        sessions.clear();
    } else if (py::interpreter_usable()) {
        py::InterpreterLockHold locked;
        sessions.clear();
    } else {
        static_cast<void>(new SessionList(std::move(sessions)));
    }
}

// Builds the session around the handle. The session owns the handle from here on,
// so that its release step closes it on any later failure.
std::shared_ptr<Session> new_session(HANDLE handle, PyObject *loop, const pools::HandleKey &key,
                                     bool owns_handle) {
    std::shared_ptr<Session> session;
    try {
        session = std::make_shared<Session>();
    } catch (...) {
        Py_DECREF(loop);
        if (owns_handle) {
            release_file_handle(handle, key);
        }
        throw;
    }
    session->handle.store(handle);
    session->loop = loop;
    session->key = key;
    session->owns_handle = owns_handle;
    return session;
}

}  // namespace

HANDLE IocpManager::port_for(const pools::HandleKey &key) const {
    const bool write_only = (key.desired_access & GENERIC_WRITE) != 0 &&
                            (key.desired_access & GENERIC_READ) == 0;
    return write_only ? write_port_ : read_port_;
}

// Runs under the session table's exclusive lock.
bool IocpManager::associate(Session &session) {
    const HANDLE handle = session.handle.load();
    if (CreateIoCompletionPort(handle, port_for(session.key), session.id, 0) == nullptr) {
        return false;
    }
    // A request that finishes at once is settled whole by its issuer: no packet,
    // so no worker has to wake and take the interpreter lock for it.
    SetFileCompletionNotificationModes(
        handle, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS | FILE_SKIP_SET_EVENT_ON_HANDLE);
    session.open.store(1);
    return true;
}

std::uint64_t IocpManager::register_file(HANDLE handle, PyObject *loop, PyObject *create_future,
                                         bool append, const pools::HandleKey &key, bool owns_handle) {
    std::shared_ptr<Session> session = new_session(handle, loop, key, owns_handle);
    const std::uint64_t id = next_session_id_.fetch_add(1);
    session->id = id;
    bool admitted = false;
    DWORD association_error = ERROR_SUCCESS;
    try {
        if (!running()) {
            throw std::runtime_error("I/O engine is not running");
        }
        session->loop_state = loop_state_for(loop);
        session->create_future = Py_NewRef(create_future);
        session->append = append;
        copy_settings(*session);
        LARGE_INTEGER size{};
        if (GetFileSizeEx(handle, &size)) {
            session->file_size = size.QuadPart;
        }
        // Associating and publishing in one step: shutdown cannot slip in between.
        const bool accepted = sessions_.admit(session, [&] {
            admitted = associate(*session);
            association_error = admitted ? ERROR_SUCCESS : GetLastError();
            return admitted;
        });
        if (!accepted) {
            throw std::runtime_error("I/O engine is not running");
        }
        if (!admitted) {
            throw py::Win32Error(association_error, "Failed to associate handle with IOCP");
        }
    } catch (...) {
        session->release_handle();
        throw;
    }
    return id;
}

void IocpManager::unregister_session(std::uint64_t id) {
    std::shared_ptr<Session> removed = sessions_.remove(id);
}

bool IocpManager::close_session(Session &session) {
    if (!session.claim_for_closing()) {
        return false;
    }
    close_claimed(session);
    unregister_session(session.id);
    return true;
}

// Every file is claimed and cancelled first, then all are waited for together,
// so that many stuck files cost one bounded wait, not one each.
void IocpManager::close_all_sessions() {
    SessionList snapshot = sessions_.snapshot();
    SessionList closing;
    std::vector<Session *> waiting;
    closing.reserve(snapshot.size());
    waiting.reserve(snapshot.size());
    {
        // Python threads check `open` and issue their request under the interpreter
        // lock: claiming under it too means no request starts on a handle that is
        // closed below. The console handler's thread arrives without the lock.
        std::optional<py::InterpreterLockHold> locked;
        if (!PyGILState_Check() && py::interpreter_usable()) {
            locked.emplace();
        }
        for (const auto &session : snapshot) {
            if (session->claim_for_closing()) {
                session->cancel_requests();
                closing.push_back(session);
                waiting.push_back(session.get());
            }
        }
    }
    // Requests still pending afterwards are left to the dispatcher, which
    // delivers them through their future's own loop.
    wait_until_settled(waiting, close_all_wait_limit);
    for (const auto &session : closing) {
        session->release_handle();
    }
    // Only what was closed here leaves the table: a file registered meanwhile
    // stays open and registered.
    sessions_.remove_all(snapshot);
    drop_sessions(closing);
    drop_sessions(snapshot);
}

}  // namespace quorvelin::engine
