#include "file/inherited_file.h"

#include "py/future_results.h"

namespace quorvelin::file {

// The file's own loop is the parent's: the child's running loop gets the answer.
PyObject *opened_in_parent_future() {
    PyObject *future = py::running_loop_future();
    if (!future) {
        return nullptr;
    }
    PyObject *error =
        PyObject_CallFunction(PyExc_RuntimeError, "s", "file was opened in the parent process");
    return py::reject_future(future, error);
}

}  // namespace quorvelin::file
