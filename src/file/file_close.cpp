// Closing a file: stop new requests, cancel those in flight, wait a bounded time
// for their completions, close the handle once, leave the session table.
#include <algorithm>
#include <cstdint>

#include "engine/iocp_manager.h"
#include "py/ending_thread.h"
#include "py/future_results.h"
#include "file/windows_io_backend.h"
#include "pools/handle_pool.h"

namespace {

// Sleeps 1, 2, 4, ... 32, 32 ms while requests are pending, up to close_timeout_ms in
// all, with the interpreter lock released so the workers can consume the cancelled
// completions (they need the lock to do so).
void wait_for_pending(const Session &session) {
    std::uint32_t waited = 0;
    std::uint32_t step = 1;
    while (session.pending.load() > 0 && waited < session.close_timeout_ms) {
        PyThreadState *thread_state = PyEval_SaveThread();
        Sleep(step);
        // Also reached from destructors, which must not be unwound through.
        ending_thread_parks([&] { PyEval_RestoreThread(thread_state); });
        waited += step;
        step = std::min<std::uint32_t>(step * 2, 32);
    }
}

// Only the closer that turns `open` from 1 to 0 goes on (close, _close_impl, the
// destructor and the engine's close-all compete for it); it alone touches `handle`.
// Returns whether this call was that closer.
bool close_session(Session &session) {
    std::uint8_t expected = 1;
    if (!session.open.compare_exchange_strong(expected, 0)) {
        return false;
    }
    const HANDLE handle = session.handle.load();
    if (handle != INVALID_HANDLE_VALUE) {
        if (session.pending.load() > 0) {
            CancelIoEx(handle, nullptr);
            wait_for_pending(session);
        }
        if (session.owns_handle) {
            if (!session.key.path.empty()) {
                HandlePool::instance().discard_key(session.key);
            }
            CloseHandle(handle);
        }
        session.handle.store(INVALID_HANDLE_VALUE);
    }
    return true;
}

// The close of a session by id, as close() reports it: a future completed with None,
// of the file's loop, or of the running loop once the session has left the table.
PyObject *close_with_future(std::uint64_t id) {
    IocpManager &engine = IocpManager::instance();
    std::shared_ptr<Session> session = engine.find_session(id);
    if (!session) {
        return resolve_future(running_loop_future(), Py_NewRef(Py_None));
    }
    PyObject *future = file_future(session->create_future);
    if (!future) {
        return nullptr;
    }
    if (close_session(*session)) {
        engine.unregister_session(id);
    }
    return resolve_future(future, Py_NewRef(Py_None));
}

}  // namespace

PyObject *WindowsIOBackend::close() {
    PyObject *future = close_with_future(session_id);
    if (future && !IocpManager::instance().find_session(session_id)) {
        session_id = 0;
    }
    return future;
}

// Makes no future: a loop that can no longer make one must not keep the file open.
void WindowsIOBackend::_close_impl() {
    if (session_id == 0) {
        return;
    }
    const std::uint64_t id = session_id;
    session_id = 0;
    IocpManager &engine = IocpManager::instance();
    if (std::shared_ptr<Session> session = engine.find_session(id)) {
        if (close_session(*session)) {
            engine.unregister_session(id);
        }
    }
}

// Runs during deallocation, possibly while an exception is being handled: the
// pending error, if any, is put back untouched.
WindowsIOBackend::~WindowsIOBackend() {
    PyObject *pending_error = PyErr_GetRaisedException();
    _close_impl();
    PyErr_SetRaisedException(pending_error);
}
