/*
 * Makes asyncio futures and the exception objects that fail them, and settles a future by calling
 * its own set_result or set_exception. Both resolve_future and reject_future go through settle,
 * which owns its two arguments from the moment it is called and either returns the future's
 * reference or drops it. Method names and most classes come from py_globals, so cache_py_globals
 * has to run first.
 */
#include "py/future_results.h"

#include <cerrno>

#include "py/calls.h"
#include "py/os_error.h"
#include "py/py_globals.h"

namespace quorvelin::py {

namespace {

// Calls future.<setter>(argument), stealing argument; hands the future back or null.
PyObject *settle(PyObject *future, PyObject *setter, PyObject *argument) {
    // A null means that making the future or the argument failed. The other reference still
    // belongs to this call and would leak if it were not dropped.
    if (!future || !argument) {
        Py_XDECREF(future);
        Py_XDECREF(argument);
        return nullptr;
    }
    PyObject *outcome = call_method_one(future, setter, argument);
    Py_DECREF(argument);
    if (!outcome) {
        // A future that is already done or cancelled raises InvalidStateError, which stays set for
        // the caller.
        Py_DECREF(future);
        return nullptr;
    }
    // Both setters return None as a reference of its own, which has to be released.
    Py_DECREF(outcome);
    return future;
}

}  // namespace

PyObject *running_loop_future() {
    PyObject *loop = PyObject_CallNoArgs(py_globals.get_running_loop);
    if (!loop) {
        return nullptr;
    }
    PyObject *future = call_method(loop, py_globals.create_future);
    Py_DECREF(loop);
    return future;
}

PyObject *file_future(PyObject *create_future) {
    return PyObject_CallNoArgs(create_future);
}

PyObject *resolve_future(PyObject *future, PyObject *value) {
    return settle(future, py_globals.set_result, value);
}

PyObject *reject_future(PyObject *future, PyObject *exception) {
    return settle(future, py_globals.set_exception, exception);
}

PyObject *value_error(const char *message) {
    return PyObject_CallFunction(py_globals.ValueError, "s", message);
}

PyObject *overflow_error(const char *message) {
    return PyObject_CallFunction(PyExc_OverflowError, "s", message);
}

PyObject *interrupted_error() {
    return PyObject_CallFunction(py_globals.KeyboardInterrupt, "s", "interrupted");
}

PyObject *memory_error() {
    return PyObject_CallNoArgs(PyExc_MemoryError);
}

PyObject *close_timeout_error() {
    return os_error(ETIMEDOUT, platform::FailureKind::call,
                    "I/O operation did not finish before the file's close time-out");
}

}  // namespace quorvelin::py
