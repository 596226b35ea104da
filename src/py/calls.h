// Calls and bytes access through the stable ABI of CPython 3.12, which the wheel
// for every version from 3.12 on is built against: its vectorcall entry points
// cost what the version-specific shortcuts (PyObject_CallOneArg,
// PyObject_CallMethodOneArg) cost, which only wrap them.
#pragma once

#include <Python.h>

namespace quorvelin::py {

// callable(argument): a new reference, or null with the Python error set.
inline PyObject *call_one(PyObject *callable, PyObject *argument) {
    // The slot before the arguments is ours to lend (PY_VECTORCALL_ARGUMENTS_OFFSET).
    PyObject *arguments[] = {nullptr, argument};
    return PyObject_Vectorcall(callable, arguments + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                               nullptr);
}

// self.<name>(): a new reference, or null with the Python error set.
inline PyObject *call_method(PyObject *self, PyObject *name) {
    PyObject *arguments[] = {self};
    return PyObject_VectorcallMethod(name, arguments, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     nullptr);
}

// self.<name>(argument): a new reference, or null with the Python error set.
inline PyObject *call_method_one(PyObject *self, PyObject *name, PyObject *argument) {
    PyObject *arguments[] = {self, argument};
    return PyObject_VectorcallMethod(name, arguments, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     nullptr);
}

// A bytes object's first `size` bytes, for one that nobody else holds yet (a read
// that came back short). Steals `bytes`; null with the Python error set on failure.
inline PyObject *shrink_bytes(PyObject *bytes, Py_ssize_t size) {
#if defined(Py_LIMITED_API)
    // The stable ABI cannot resize a bytes object in place: the part read is copied.
    PyObject *shrunk = PyBytes_FromStringAndSize(PyBytes_AsString(bytes), size);
    Py_DECREF(bytes);
    return shrunk;
#else
    return _PyBytes_Resize(&bytes, size) < 0 ? nullptr : bytes;
#endif
}

}  // namespace quorvelin::py
