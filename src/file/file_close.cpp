// close, _close_impl and the destructor: each starts the engine's one closing
// sequence (claim, cancel the reads, wait for the rest, release once) and none
// of them waits: the last request to settle, or the close time-out, ends it.
#include "engine/iocp_manager.h"
#include "file/windows_io_backend.h"
#include "py/future_results.h"

namespace quorvelin::file {

namespace {

// The close of a session by id, as close() reports it: a future completed with None,
// of the file's loop, or of the running loop once the session has left the table.
PyObject *close_with_future(std::uint64_t id) {
    engine::IocpManager &engine = engine::IocpManager::instance();
    std::shared_ptr<engine::Session> session = engine.find_session(id);
    if (!session) {
        return py::resolve_future(py::running_loop_future(), Py_NewRef(Py_None));
    }
    PyObject *future = py::file_future(session->create_future);
    if (!future) {
        return nullptr;
    }
    if (engine.close_session(session, future) == engine::IocpManager::CloseStart::later) {
        return future;  // settled with None when the close ends
    }
    return py::resolve_future(future, Py_NewRef(Py_None));
}

}  // namespace

PyObject *WindowsIOBackend::close() {
    PyObject *future = close_with_future(session_id);
    if (future && !engine::IocpManager::instance().find_session(session_id)) {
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
    engine::IocpManager &engine = engine::IocpManager::instance();
    if (std::shared_ptr<engine::Session> session = engine.find_session(id)) {
        engine.close_session(session, nullptr);
    }
}

// Runs during deallocation, possibly while an exception is being handled: the
// pending error, if any, is put back untouched.
WindowsIOBackend::~WindowsIOBackend() {
    PyObject *pending_error = PyErr_GetRaisedException();
    _close_impl();
    PyErr_SetRaisedException(pending_error);
}

}  // namespace quorvelin::file
