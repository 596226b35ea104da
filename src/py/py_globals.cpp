/*
 * Fills one process-wide table of Python classes, functions and interned names, so that later code
 * needs no lookup by text. A lookup that throws partway leaves the entries before it filled and
 * the ones after it as they were.
 */
#include "py/py_globals.h"

#include <nanobind/nanobind.h>

namespace quorvelin::py {

namespace nb = nanobind;

PyGlobals py_globals;

namespace {

PyObject *attribute(nb::handle module, const char *name) {
    // release() gives up the handle without dropping the reference, so the caller owns it from
    // here on.
    return nb::getattr(module, name).release().ptr();
}

PyObject *interned(const char *name) {
    PyObject *text = PyUnicode_InternFromString(name);
    if (!text)
        throw nb::python_error();
    return text;
}

// A second import overwrites the entries; the old references are deliberately
// kept, since other threads may still be using them.
PyObject *optional_invalid_state_error() {
    // A missing module or class is tolerated here, unlike in the helpers above, which throw. The
    // error has to be cleared, or it would stay set while the import goes on and make a later
    // successful call look failed.
    PyObject *module = PyImport_ImportModule("asyncio.exceptions");
    if (!module) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject *cls = PyObject_GetAttrString(module, "InvalidStateError");
    Py_DECREF(module);
    if (!cls)
        PyErr_Clear();
    return cls;
}

}  // namespace

void cache_py_globals() {
    {
        nb::module_ builtins = nb::module_::import_("builtins");
        py_globals.OSError = attribute(builtins, "OSError");
        py_globals.ValueError = attribute(builtins, "ValueError");
        py_globals.KeyboardInterrupt = attribute(builtins, "KeyboardInterrupt");
    }
    {
        nb::module_ asyncio = nb::module_::import_("asyncio");
        py_globals.get_running_loop = attribute(asyncio, "get_running_loop");
        py_globals.running_loop_or_none = attribute(asyncio, "_get_running_loop");
    }
    // This entry may be null, so code that uses it has to test it first.
    py_globals.InvalidStateError = optional_invalid_state_error();
    py_globals.set_result = interned("set_result");
    py_globals.set_exception = interned("set_exception");
    py_globals.create_future = interned("create_future");
    py_globals.call_soon_threadsafe = interned("call_soon_threadsafe");
    py_globals.remove_reader = interned("remove_reader");
    py_globals.winerror = interned("winerror");
    py_globals.characters_written = interned("characters_written");
}

}  // namespace quorvelin::py
