// The interpreter's entry to the module: the binding's own module definition,
// preceded by two more execution steps: one refuses every interpreter but the
// main one, the other a Python that lacks a function the engine's threads call.
//
// The binding library keeps one state per process and points it at the module
// of each interpreter that runs its set-up: a sub-interpreter's import (mod_wsgi
// makes legacy ones, which ignore the definition's "not supported" slot) would
// take the main interpreter's classes away, and the sub-interpreter's end would
// free what the main interpreter still uses. The entry function cannot refuse:
// CPython 3.13 may run it with the main interpreter active for a
// sub-interpreter's import. The execution steps run in the importing
// interpreter, in order, and the first to fail ends the import.
#include <Python.h>

#include <array>

#include "py/interpreter_lock.h"

extern "C" PyObject *PyInit__quorvelin_main_interpreter(void);

namespace {

// The main interpreter is the first CPython makes, and its id is 0; the stable
// ABI has no PyInterpreterState_Main.
int refuse_sub_interpreters(PyObject *) {
    if (PyInterpreterState_GetID(PyInterpreterState_Get()) == 0) {
        return 0;
    }
    PyErr_SetString(
        PyExc_ImportError,
        "_quorvelin cannot be imported in a sub-interpreter; import it in the main interpreter");
    return -1;
}

// The engine's threads ask whether they hold the interpreter lock and whether
// the interpreter is finalizing (py/runtime_queries.cpp); CPython 3.12 and
// later all answer.
int refuse_without_runtime_queries(PyObject *) {
    if (quorvelin::py::runtime_queries_found()) {
        return 0;
    }
    PyErr_SetString(PyExc_ImportError,
                    "_quorvelin: this Python lacks PyGILState_Check or Py_IsFinalizing");
    return -1;
}

// Built on the first call, with the interpreter lock held, and kept for the process.
PyModuleDef definition{};
std::array<PyModuleDef_Slot, 9> slots{};

// Copies the binding's definition, with the refusal as the first step. The
// module keeps the binding's state size and release function, by which the
// binding recognises its own modules.
bool build_definition(const PyModuleDef &binding) {
    std::size_t count = 0;
    slots[count++] = {Py_mod_exec, reinterpret_cast<void *>(&refuse_sub_interpreters)};
    slots[count++] = {Py_mod_exec, reinterpret_cast<void *>(&refuse_without_runtime_queries)};
    for (const PyModuleDef_Slot *slot = binding.m_slots; slot != nullptr && slot->slot != 0;
         ++slot) {
        if (count + 1 == slots.size()) {
            PyErr_SetString(PyExc_ImportError,
                            "_quorvelin: the binding's module definition has too many slots");
            return false;
        }
        slots[count++] = *slot;
    }
    definition = {
        PyModuleDef_HEAD_INIT, "_quorvelin",      binding.m_doc,
        binding.m_size,        binding.m_methods, slots.data(),
        binding.m_traverse,    binding.m_clear,   binding.m_free,
    };
    return true;
}

}  // namespace

PyMODINIT_FUNC PyInit__quorvelin(void) {
    if (definition.m_name == nullptr) {
        PyObject *binding = PyInit__quorvelin_main_interpreter();
        if (binding == nullptr || !build_definition(*reinterpret_cast<PyModuleDef *>(binding))) {
            return nullptr;
        }
    }
    return PyModuleDef_Init(&definition);
}
