// Python objects looked up once at import and used by every thread that holds
// the interpreter lock.
#pragma once

#include <Python.h>

namespace quorvelin::py {

// Written only by cache_py_globals() during import (interpreter lock held); read
// afterwards under the interpreter lock. Strong references, never released.
struct PyGlobals {
    PyObject *OSError = nullptr;
    PyObject *ValueError = nullptr;
    PyObject *KeyboardInterrupt = nullptr;
    PyObject *get_running_loop = nullptr;
    PyObject *running_loop_or_none = nullptr;  // asyncio._get_running_loop: None off a loop
    PyObject *InvalidStateError = nullptr;     // stays null when asyncio.exceptions is missing
    PyObject *set_result = nullptr;            // interned attribute names
    PyObject *set_exception = nullptr;
    PyObject *create_future = nullptr;
    PyObject *call_soon_threadsafe = nullptr;
    PyObject *remove_reader = nullptr;
    PyObject *winerror = nullptr;
    PyObject *characters_written = nullptr;
};

extern PyGlobals py_globals;

// Fills py_globals in a fixed order; throws nanobind::python_error when a lookup fails.
void cache_py_globals();

}  // namespace quorvelin::py
