// IocpManager, its files: registering a handle, and closing one file or all of
// them through the session's closing steps.
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

#include "config/config.h"
#include "engine/descriptor_close.h"
#include "engine/iocp_manager.h"
#include "engine/loop_state.h"
#include "engine/requests.h"
#include "platform/last_errno.h"
#include "pools/monotonic_clock.h"
#include "py/interpreter_lock.h"
#include "py/py_globals.h"
#include "py/os_failure.h"

namespace quorvelin::engine {

namespace {

std::int64_t now_ns() {
    return static_cast<std::int64_t>(pools::monotonic_ns());
}

void copy_settings(Session &session) {
    const config::ConfigRecord settings = config::Config::instance().snapshot();
    session.buffer_size = settings.buffer_size;
    session.buffer_pool_max = settings.buffer_pool_max;
    session.close_timeout_ms = settings.close_timeout_ms;
}

// The last pointers release Python references: only with the interpreter lock,
// and never once the interpreter is finalizing (then they are left alone).
void drop_sessions(SessionList &sessions) {
    if (py::holds_interpreter_lock()) {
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
    const bool write_only =
        (key.desired_access & GENERIC_WRITE) != 0 && (key.desired_access & GENERIC_READ) == 0;
    return write_only ? write_port_ : read_port_;
}

// Runs under the session table's exclusive lock.
bool IocpManager::associate(Session &session) {
    const HANDLE handle = session.handle.load();
    const HANDLE loop_port = session.loop_state->own_port();
    const HANDLE port = loop_port != nullptr ? loop_port : port_for(session.key);
    if (CreateIoCompletionPort(handle, port, session.id, 0) == nullptr) {
        return false;
    }
    // A request that finishes at once is settled whole by its issuer: no packet,
    // so no worker has to wake and take the interpreter lock for it.
    SetFileCompletionNotificationModes(handle, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS |
                                                   FILE_SKIP_SET_EVENT_ON_HANDLE);
    session.open.store(1);
    return true;
}

std::uint64_t IocpManager::register_file(HANDLE handle, PyObject *loop, PyObject *create_future,
                                         bool append, const pools::HandleKey &key,
                                         bool owns_handle,
                                         std::optional<std::int64_t> opened_size) {
    std::shared_ptr<Session> session = new_session(handle, loop, key, owns_handle);
    const std::uint64_t id = next_session_id_.fetch_add(1);
    session->id = id;
    bool admitted = false;
    int association_error = 0;
    try {
        if (!running()) {
            throw std::runtime_error("I/O engine is not running");
        }
        session->loop_state = loop_state_for(loop);
        session->create_future = Py_NewRef(create_future);
        session->append = append;
        copy_settings(*session);
        LARGE_INTEGER size{};
        if (opened_size) {
            session->file_size = *opened_size;
        } else if (GetFileSizeEx(handle, &size)) {
            session->file_size = size.QuadPart;
        }
        // Associating and publishing in one step: shutdown cannot slip in between.
        const bool accepted = sessions_.admit(session, [&] {
            admitted = associate(*session);
            association_error = admitted ? 0 : platform::last_errno();
            return admitted;
        });
        if (!accepted) {
            throw std::runtime_error("I/O engine is not running");
        }
        if (!admitted) {
            throw py::OsFailure(association_error, "Failed to associate handle with IOCP");
        }
        session->loop_state->file_opened();
    } catch (...) {
        session->release_handle();
        throw;
    }
    return id;
}

void IocpManager::unregister_session(std::uint64_t id) {
    std::shared_ptr<Session> removed = sessions_.remove(id);
}

IocpManager::CloseStart IocpManager::close_session(const std::shared_ptr<Session> &session,
                                                   PyObject *future) {
    if (!session->claim_for_closing()) {
        return CloseStart::claimed_elsewhere;
    }
    cancel_reads(*session);
    if (session->pending.load() == 0) {
        session->close_future = Py_XNewRef(future);
        finish_close(*session);
        return future != nullptr ? CloseStart::later : CloseStart::closed;
    }
    session->closing_later = true;
    session->close_future = Py_XNewRef(future);
    session->close_deadline_ns = now_ns() + std::int64_t{session->close_timeout_ms} * 1'000'000;
    {
        std::lock_guard lock(closing_lock_);
        closing_.push_back(session);
    }
    // A worker waiting without a deadline learns of this one.
    PostQueuedCompletionStatus(read_port_, 0, 0, nullptr);
    return CloseStart::later;
}

void IocpManager::stop_waiting_to_close(const Session &session) {
    std::lock_guard lock(closing_lock_);
    std::erase_if(closing_, [&](const auto &waiting) { return waiting.get() == &session; });
}

// The handle goes once; an awaited close has its descriptor closed off this
// thread and its future settled when that is done, the others settle now. The
// loop's state stays for the loop's next file, unless its loop is closed or gone.
void IocpManager::finish_close(Session &session, DescriptorClose how) {
    if (std::exchange(session.ended, true)) {
        return;  // a close-all and the last request's dispatch can both get here
    }
    if (std::exchange(session.closing_later, false)) {
        stop_waiting_to_close(session);
    }
    PyObject *future = std::exchange(session.close_future, nullptr);
    if (future != nullptr && how == DescriptorClose::off_thread &&
        close_descriptor_later(session, future)) {
        Py_DECREF(future);
        return;
    }
    session.release_handle();
    const std::shared_ptr<LoopState> state = leave_table(session);
    if (future != nullptr) {
        PyObject *setter = PyObject_GetAttr(future, py::py_globals.set_result);
        if (setter == nullptr) {
            PyErr_Clear();
        }
        state->deliver(setter, Py_NewRef(Py_None));
        Py_DECREF(future);
    }
    leave_loop(state);
}

void IocpManager::descriptor_closed(Session &session, pools::IoOperation &operation,
                                    int error) {
    const std::shared_ptr<LoopState> state = leave_table(session);
    settle_descriptor_close(*state, operation, error);
    leave_loop(state);
}

// First, so that the code a close's future wakes finds the file gone; the
// session may go with its entry.
std::shared_ptr<LoopState> IocpManager::leave_table(Session &session) {
    std::shared_ptr<LoopState> state = session.loop_state;
    unregister_session(session.id);
    return state;
}

void IocpManager::leave_loop(const std::shared_ptr<LoopState> &state) {
    state->file_closed();
    loop_states_.release_if_finished(state);
}

std::uint32_t IocpManager::close_wait_ms() {
    std::lock_guard lock(closing_lock_);
    if (closing_.empty()) {
        return INFINITE;
    }
    std::int64_t earliest = closing_.front()->close_deadline_ns;
    for (const auto &session : closing_) {
        earliest = std::min(earliest, session->close_deadline_ns);
    }
    const std::int64_t left = earliest - now_ns();
    return left <= 0 ? 0
                     : static_cast<std::uint32_t>(
                           std::min<std::int64_t>((left + 999'999) / 1'000'000, INFINITE - 1));
}

// Requests still running at a close's deadline fail with the time-out error;
// their late completions go nowhere.
void IocpManager::expire_closes() {
    SessionList expired;
    {
        const std::int64_t now = now_ns();
        std::lock_guard lock(closing_lock_);
        for (const auto &session : closing_) {
            if (session->close_deadline_ns <= now) {
                expired.push_back(session);
            }
        }
    }
    for (const auto &session : expired) {
        abandon_requests(*session);
        finish_close(*session);
    }
}

// Loops reap their own ports, but one that does not run any more (the program
// is exiting) never will: between short waits the closer takes what arrived.
void IocpManager::wait_for_closes(std::span<Session *const> waiting,
                                  std::chrono::milliseconds limit) {
    constexpr std::chrono::milliseconds reap_interval{2};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            const py::InterpreterLockIfUsable locked;
            if (py::holds_interpreter_lock()) {
                loop_states_.reap_all_here();
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const bool settled = std::ranges::all_of(waiting, [](const Session *session) {
            return session->pending.load() <= 0;
        });
        if (settled || left.count() <= 0) {
            return;
        }
        wait_until_settled(waiting, std::min(left, reap_interval));
    }
}

// Every file is claimed and its reads cancelled first, then all are waited for
// together, so that many stuck files cost one bounded wait, not one each.
void IocpManager::close_all_sessions(std::optional<std::chrono::milliseconds> limit) {
    SessionList snapshot = sessions_.snapshot();
    SessionList closing;
    std::vector<Session *> waiting;
    std::chrono::milliseconds longest{0};
    {
        // Python threads check `open` and issue their request under the interpreter
        // lock: claiming under it too means no request starts on a handle that is
        // closed below. The console handler's thread arrives without the lock.
        const py::InterpreterLockIfUsable locked;
        for (const auto &session : snapshot) {
            if (session->claim_for_closing()) {
                cancel_reads(*session);
            } else if (!session->closing_later) {
                continue;  // closed, or being closed now by another closer
            }
            // Files already closing are waited for here too, and finished below.
            closing.push_back(session);
            waiting.push_back(session.get());
            longest = std::max(longest, std::chrono::milliseconds(session->close_timeout_ms));
        }
    }
    wait_for_closes(waiting, limit.value_or(longest));
    {
        const py::InterpreterLockIfUsable locked;
        const bool python = py::holds_interpreter_lock();
        for (const auto &session : closing) {
            if (!python) {
                session->release_handle();  // the interpreter is gone: nothing else to do
                continue;
            }
            if (session->pending.load() > 0) {
                abandon_requests(*session);
            }
            finish_close(*session, DescriptorClose::here);  // no loop may run to learn of it
        }
    }
    // Only what was closed here leaves the table: a file registered meanwhile
    // stays open and registered.
    sessions_.remove_all(closing);
    drop_sessions(closing);
    drop_sessions(snapshot);
}

}  // namespace quorvelin::engine
