// Registration, lookup and removal of open files, and closing them all.
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

#include "config/config.h"
#include "py/interpreter_lock.h"
#include "engine/iocp_manager.h"
#include "py/os_error.h"
#include "pools/handle_pool.h"

namespace {

constexpr DWORD close_all_wait_limit_ms = 500;
constexpr DWORD max_sleep_ms = 32;

class ExclusiveLock {
public:
    explicit ExclusiveLock(SRWLOCK &lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
    ~ExclusiveLock() { ReleaseSRWLockExclusive(&lock_); }
    ExclusiveLock(const ExclusiveLock &) = delete;
    ExclusiveLock &operator=(const ExclusiveLock &) = delete;

private:
    SRWLOCK &lock_;
};

class SharedLock {
public:
    explicit SharedLock(SRWLOCK &lock) : lock_(lock) { AcquireSRWLockShared(&lock_); }
    ~SharedLock() { ReleaseSRWLockShared(&lock_); }
    SharedLock(const SharedLock &) = delete;
    SharedLock &operator=(const SharedLock &) = delete;

private:
    SRWLOCK &lock_;
};

using SessionList = std::vector<std::shared_ptr<Session>>;

void copy_settings(Session &session) {
    const ConfigRecord config = Config::instance().snapshot();
    session.buffer_size = config.buffer_size;
    session.buffer_pool_max = config.buffer_pool_max;
    session.close_timeout_ms = config.close_timeout_ms;
}

void release_handle(Session &session, HANDLE handle) {
    if (!session.key.path.empty()) {
        HandlePool::instance().discard_key(session.key);
    }
    CloseHandle(handle);
}

// Takes the session from its closers' race; returns its handle when it has one
// to cancel and close, else null.
HANDLE claim_for_closing(Session &session) {
    std::uint8_t expected = 1;
    if (!session.open.compare_exchange_strong(expected, 0)) {
        return nullptr;  // closed, or being closed, by someone else
    }
    const HANDLE handle = session.handle.load();
    return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

bool any_pending(const SessionList &sessions) {
    return std::any_of(sessions.begin(), sessions.end(),
                       [](const auto &session) { return session->pending.load() > 0; });
}

// Sleeps 1, 2, 4, ... 32, 32 ms while requests remain, about half a second in
// all, with the interpreter lock released so the workers can consume them.
void wait_for_cancelled(const SessionList &sessions) {
    DWORD delay = 1;
    for (DWORD total = 0; any_pending(sessions) && total < close_all_wait_limit_ms; total += delay,
               delay = std::min(2 * delay, max_sleep_ms)) {
        InterpreterLockRelease unlocked;
        Sleep(delay);
    }
}

// The last pointers release Python references: only with the interpreter lock,
// and never once the interpreter is finalizing (then they are left alone).
void drop_sessions(SessionList &sessions) {
    if (PyGILState_Check()) {
        sessions.clear();
    } else if (interpreter_usable()) {
        InterpreterLockHold locked;
        sessions.clear();
    } else {
        static_cast<void>(new SessionList(std::move(sessions)));
    }
}

}  // namespace

HANDLE IocpManager::port_for(const HandleKey &key) const {
    const bool write_only = (key.desired_access & GENERIC_WRITE) != 0 &&
                            (key.desired_access & GENERIC_READ) == 0;
    return write_only ? write_port_ : read_port_;
}

std::uint64_t IocpManager::register_file(HANDLE handle, PyObject *loop, PyObject *create_future,
                                         bool append, const HandleKey &key, bool owns_handle) {
    std::shared_ptr<Session> session;
    try {
        session = std::make_shared<Session>();
    } catch (...) {
        Py_DECREF(loop);
        throw;
    }
    const std::uint64_t id = next_session_id_.fetch_add(1);
    session->id = id;
    session->handle.store(handle);
    session->loop = loop;
    if (!running()) {
        throw std::runtime_error("I/O engine is not running");
    }
    session->loop_state = loop_state_for(loop);
    session->create_future = Py_NewRef(create_future);
    session->append = append;
    session->key = key;
    session->owns_handle = owns_handle;
    copy_settings(*session);
    LARGE_INTEGER size{};
    if (GetFileSizeEx(handle, &size)) {
        session->file_size = size.QuadPart;
    }

    bool accepted = false;
    bool associated = false;
    DWORD association_error = ERROR_SUCCESS;
    {
        // Associating and publishing in one step: shutdown cannot slip in between.
        ExclusiveLock lock(sessions_lock_);
        accepted = accepting_;
        if (accepted) {
            associated = CreateIoCompletionPort(handle, port_for(key), id, 0) != nullptr;
            if (!associated) {
                association_error = GetLastError();
            } else {
                // A request that finishes at once is settled whole by its issuer: no
                // packet, so no worker has to wake and take the interpreter lock for it.
                SetFileCompletionNotificationModes(
                    handle, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS | FILE_SKIP_SET_EVENT_ON_HANDLE);
                session->open.store(1);
                sessions_.emplace(id, session);
            }
        }
    }
    if (!accepted) {
        throw std::runtime_error("I/O engine is not running");
    }
    if (!associated) {
        release_handle(*session, handle);
        session.reset();
        raise_os_error(association_error, "Failed to associate handle with IOCP");
    }
    return id;
}

std::shared_ptr<Session> IocpManager::find_session(std::uint64_t id) {
    SharedLock lock(sessions_lock_);
    const auto found = sessions_.find(id);
    return found == sessions_.end() ? nullptr : found->second;
}

void IocpManager::unregister_session(std::uint64_t id) {
    std::shared_ptr<Session> removed;
    {
        ExclusiveLock lock(sessions_lock_);
        const auto found = sessions_.find(id);
        if (found != sessions_.end()) {
            removed = std::move(found->second);
            sessions_.erase(found);
        }
    }
}

// Every file is claimed and cancelled first, then all are waited for together,
// so that many stuck files cost one bounded wait, not one each.
void IocpManager::close_all_sessions() {
    SessionList snapshot;
    {
        SharedLock lock(sessions_lock_);
        snapshot.reserve(sessions_.size());
        for (const auto &entry : sessions_) {
            snapshot.push_back(entry.second);
        }
    }
    SessionList closing;
    std::vector<HANDLE> handles;
    closing.reserve(snapshot.size());
    handles.reserve(snapshot.size());
    {
        // Python threads check `open` and issue their request under the interpreter
        // lock: claiming under it too means no request starts on a handle that is
        // closed below. The console handler's thread arrives without the lock.
        std::optional<InterpreterLockHold> locked;
        if (!PyGILState_Check() && interpreter_usable()) {
            locked.emplace();
        }
        for (const auto &session : snapshot) {
            if (const HANDLE handle = claim_for_closing(*session)) {
                if (session->pending.load() > 0) {
                    CancelIoEx(handle, nullptr);
                }
                closing.push_back(session);
                handles.push_back(handle);
            }
        }
    }
    // Requests still pending afterwards are left to the dispatcher, which
    // delivers them through their future's own loop.
    wait_for_cancelled(closing);
    for (std::size_t i = 0; i < closing.size(); ++i) {
        if (closing[i]->owns_handle) {
            release_handle(*closing[i], handles[i]);
        }
        closing[i]->handle.store(INVALID_HANDLE_VALUE);
    }
    {
        // Only what was closed here leaves the table: a file registered
        // meanwhile stays open and registered.
        ExclusiveLock lock(sessions_lock_);
        for (const auto &session : snapshot) {
            sessions_.erase(session->id);
        }
    }
    drop_sessions(closing);
    drop_sessions(snapshot);
}
