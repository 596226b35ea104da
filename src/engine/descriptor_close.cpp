/*
 * Moves a session's owned handle into an overlapped close and later turns the outcome into the
 * future's result or exception. The operation record links the two steps: it carries the future
 * and the bound setter until the packet arrives.
 */
#include "engine/descriptor_close.h"

#include <cerrno>
#include <new>
#include <utility>

#include "engine/loop_state.h"
#include "platform/file_requests.h"
#include "platform/last_errno.h"
#include "py/os_error.h"
#include "py/py_globals.h"

namespace quorvelin::engine {

using pools::IoOperation;

bool close_descriptor_later(Session &session, PyObject *future) {
    if (!session.owns_handle || session.handle.load() == INVALID_HANDLE_VALUE) {
        return false;
    }
    IoOperation *operation = nullptr;
    try {
        // Created before the handle is taken, so running out of memory leaves the session still
        // owning it.
        operation = IoOperation::create(0, future, pools::OperationKind::no_value, 0);
    } catch (const std::bad_alloc &) {
        return false;
    }
    operation->purpose = pools::OperationPurpose::close;
    const HANDLE handle = session.take_owned_handle();
    // Only a false return with EINPROGRESS means a packet will follow; in any other case the
    // record is destroyed here.
    if (platform::close_file_overlapped(handle, &operation->overlapped) ||
        platform::last_errno() != EINPROGRESS) {
        operation->state.store(pools::OperationState::failed_at_issue);
        IoOperation::destroy(operation);
        return false;
    }
    session.loop_state->request_pending();
    operation->bind_set_result();
    return true;
}

void settle_descriptor_close(LoopState &state, IoOperation &operation, int error) {
    PyObject *value = nullptr;
    PyObject *setter = nullptr;
    if (error == 0) {
        value = Py_NewRef(Py_None);
        // Moves the reference out, leaving the record without a setter to release a second time.
        setter = std::exchange(operation.set_result, nullptr);
    } else {
        value = py::request_os_error(operation.overlapped, "CloseHandle failed");
        setter = PyObject_GetAttr(operation.future, py::py_globals.set_exception);
    }
    if (value == nullptr || setter == nullptr) {
        PyErr_Clear();
    }
    state.settle_now_or_take(setter, value);
}

}  // namespace quorvelin::engine
