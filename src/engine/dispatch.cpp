#include "engine/dispatch.h"

#include <Python.h>

#include <exception>
#include <memory>

#include "engine/iocp_manager.h"
#include "engine/loop_state.h"
#include "py/os_error.h"
#include "py/py_globals.h"
#include "pools/io_operation.h"

namespace quorvelin::engine {

namespace {

// What a finished request hands to its future: both strong references or null.
struct Outcome {
    PyObject *setter = nullptr;
    PyObject *value = nullptr;
};

bool claim(pools::IoOperation &operation) {
    pools::OperationState expected = pools::OperationState::in_flight;
    return operation.state.compare_exchange_strong(expected, pools::OperationState::claimed);
}

// Moves the record's method out, or looks it up on the future when the record
// has none. Null (with no Python error left) when the lookup fails.
PyObject *take_setter(PyObject *&slot, PyObject *future, PyObject *name) {
    PyObject *setter = slot;
    slot = nullptr;
    if (setter == nullptr) {
        setter = PyObject_GetAttr(future, name);
        if (setter == nullptr) {
            PyErr_Clear();
        }
    }
    return setter;
}

// A value that could not be built: the future learns of it as MemoryError.
Outcome memory_error_outcome(pools::IoOperation &operation) {
    PyErr_Clear();
    Outcome outcome;
    outcome.setter = take_setter(operation.set_exception, operation.future, py::py_globals.set_exception);
    outcome.value = PyObject_CallNoArgs(PyExc_MemoryError);
    if (outcome.value == nullptr) {
        PyErr_Clear();
    }
    return outcome;
}

Outcome failure_outcome(pools::IoOperation &operation) {
    PyObject *value = py::request_os_error(operation.overlapped, "I/O operation failed");
    if (value == nullptr) {
        return memory_error_outcome(operation);
    }
    return {take_setter(operation.set_exception, operation.future, py::py_globals.set_exception), value};
}

Outcome success_outcome(pools::IoOperation &operation, DWORD bytes) {
    PyObject *value = operation.success_value(bytes);
    if (value == nullptr) {
        return memory_error_outcome(operation);
    }
    return {take_setter(operation.set_result, operation.future, py::py_globals.set_result), value};
}

// The loop of a request whose session has left the table (a close that gave up
// waiting): found through the future itself.
LoopState *loop_state_of_future(PyObject *future) {
    PyObject *loop = PyObject_CallMethod(future, "get_loop", nullptr);
    if (loop == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    LoopState *state = nullptr;
    try {
        state = IocpManager::instance().loop_state_for(loop);
    } catch (const std::exception &) {
        state = nullptr;
    }
    Py_DECREF(loop);
    return state;
}

LoopState *loop_state_of(const Session &session) {
    if (session.loop_state != nullptr) {
        return session.loop_state;
    }
    try {
        return IocpManager::instance().loop_state_for(session.loop);
    } catch (const std::exception &) {
        return nullptr;
    }
}

void hand_over(LoopState *state, const Outcome &outcome) {
    if (state == nullptr) {
        Py_XDECREF(outcome.setter);
        Py_XDECREF(outcome.value);
        return;
    }
    state->take_result(outcome.setter, outcome.value);
}

}  // namespace

void dispatch_completion(std::uint64_t key, pools::IoOperation *operation, DWORD bytes, DWORD status) {
    // A record already claimed, or destroyed by an issuer that saw it fail, is
    // not ours to touch.
    if (!claim(*operation)) {
        return;
    }
    const std::shared_ptr<Session> session = IocpManager::instance().find_session(key);
    // The count drops before the result is built, so a waiting close can go on.
    if (session) {
        session->request_finished();
    }
    // Requests that finish at once skip the port, so every packet carries a future.
    LoopState *state = session ? loop_state_of(*session) : loop_state_of_future(operation->future);
    const Outcome outcome =
        status == 0 ? success_outcome(*operation, bytes) : failure_outcome(*operation);
    hand_over(state, outcome);
    pools::retire_operation(operation);
}

}  // namespace quorvelin::engine
