// The backend's own record operations. The read and write paths make their records
// for the file's session instead; these serve records tied to the backend object.
#include <utility>

#include "file/windows_io_backend.h"
#include "py/calls.h"
#include "py/future_results.h"
#include "py/py_globals.h"

namespace quorvelin::file {

void WindowsIOBackend::release_operation(pools::IoOperation *operation) {
    if (operation) {
        pools::IoOperation::destroy(operation);
    }
}

void WindowsIOBackend::destroy_operation(pools::IoOperation *operation) {
    release_operation(operation);
}

pools::IoOperation *WindowsIOBackend::create_operation(std::uint64_t size, PyObject *future,
                                                       pools::OperationKind kind) {
    pools::IoOperation *operation = pools::IoOperation::create(size, future, kind, buffer_size);
    operation->backend = this;
    operation->backend_handle = handle;
    return operation;
}

pools::IoOperation *WindowsIOBackend::create_view_operation(PyObject *view_owner, Py_buffer &view,
                                                            std::uint64_t size, PyObject *future) {
    pools::IoOperation *operation = pools::IoOperation::create_view(view_owner, view, size, future);
    operation->backend = this;
    operation->backend_handle = handle;
    return operation;
}

// Fails the record's future with the error's exception and destroys the record.
void WindowsIOBackend::fail_operation(pools::IoOperation *operation, std::int32_t code) {
    in_flight.fetch_sub(1);
    completion_semaphore.release();
    PyObject *exception = py::os_error(static_cast<DWORD>(code), "I/O operation failed");
    PyObject *setter = std::exchange(operation->set_exception, nullptr);
    if (exception) {
        if (!setter && operation->future) {
            setter = PyObject_GetAttr(operation->future, py::py_globals.set_exception);
        }
        if (setter) {
            Py_XDECREF(py::call_one(setter, exception));
        }
    }
    // A failure here has nobody to report to: the record's future is its only channel.
    PyErr_Clear();
    Py_XDECREF(setter);
    Py_XDECREF(exception);
    pools::IoOperation::destroy(operation);
}

}  // namespace quorvelin::file
