/*
 * Finds the session behind a file's id, checks that it is open and pairs it with a new future. A
 * refusal travels through a failed future when one can be made; a null future means that a Python
 * error is set.
 */
#include "file/operation_start.h"

#include <cerrno>

#include "engine/iocp_manager.h"
#include "file/inherited_file.h"
#include "py/future_results.h"
#include "py/os_error.h"

namespace quorvelin::file {

namespace {

// The exception is made only once the future exists: no Python call runs with an error set.
PyObject *failed_future(PyObject *future, const char *message) {
    return future ? py::reject_future(future, py::value_error(message)) : nullptr;
}

}  // namespace

std::shared_ptr<engine::Session> find_open_session(std::uint64_t session_id, PyObject *&settled) {
    engine::IocpManager &engine = engine::IocpManager::instance();
    std::shared_ptr<engine::Session> session = engine.find_session(session_id);
    if (!session) {
        // Without a session there is no create_future to call, so both answers use the running
        // loop.
        settled = engine.opened_before_fork(session_id)
                      ? opened_in_parent_future()
                      : failed_future(py::running_loop_future(), "File not open.");
        return nullptr;
    }
    // Either sign alone means closed: the open flag at 0 or the handle already invalid.
    if (session->open.load() == 0 || session->handle.load() == INVALID_HANDLE_VALUE) {
        settled =
            failed_future(py::file_future(session->create_future), "I/O operation on closed file.");
        return nullptr;
    }
    return session;
}

OperationStart begin_operation(std::uint64_t session_id) {
    OperationStart start;
    start.session = find_open_session(session_id, start.future);
    if (start.session) {
        start.future = py::file_future(start.session->create_future);
        if (!start.future) {
            // Keeps the pair in step: a caller that sees a session can rely on having a future
            // too.
            start.session.reset();
        }
    }
    return start;
}

bool transfers_refused(const engine::Session &session) {
    return engine::IocpManager::instance().interrupted() || session.open.load() == 0;
}

PyObject *past_largest_offset(const char *message) {
    return py::os_error(EINVAL, platform::FailureKind::request_refused, message);
}

}  // namespace quorvelin::file
