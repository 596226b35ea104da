// Making and settling the asyncio futures that file operations return. Every
// function needs the interpreter lock. PyObject * results are new references, or
// null with a Python error set.
#pragma once

#include <Python.h>

namespace quorvelin::py {

// A future of the loop running on this thread (asyncio's RuntimeError when none runs).
PyObject *running_loop_future();

// A future of a file's own loop, made by the loop's bound create_future.
PyObject *file_future(PyObject *create_future);

// Completes `future` with `value` and hands `future` back; null when the value is
// missing (its error stays set) or the completion fails. Both arguments are stolen
// and may be null.
PyObject *resolve_future(PyObject *future, PyObject *value);

// As resolve_future, failing the future with `exception`.
PyObject *reject_future(PyObject *future, PyObject *exception);

// Exception objects: ValueError(message), OverflowError(message),
// KeyboardInterrupt("interrupted"), MemoryError() (OSErrors: py/os_error.h).
PyObject *value_error(const char *message);
PyObject *overflow_error(const char *message);
PyObject *interrupted_error();
PyObject *memory_error();
// The error of a request that had not finished when its file's close stopped
// waiting: TimeoutError (ETIMEDOUT).
PyObject *close_timeout_error();

}  // namespace quorvelin::py
