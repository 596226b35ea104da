/*
 * Builds OSError objects from an errno and a text, and sets the extra numbers on them as
 * attributes afterwards. The other builders end in os_error: request_os_error derives the errno
 * from the OVERLAPPED, write_os_error adds the byte count, and translate_os_failure unpacks a
 * thrown OsFailure and makes the result the current Python error. On the failure paths a half-made
 * error object is dropped and null goes up.
 */
#include "py/os_error.h"

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/last_errno.h"
#include "py/os_failure.h"
#include "py/py_globals.h"

namespace quorvelin::py {

namespace {

// The texts Python's own open() gives next to a file name; any other failure
// keeps the text naming the call.
const char *strerror_text(int error_number, const char *message) {
    switch (error_number) {
    case ENOENT:
        return "No such file or directory";
    case EACCES:
    case EPERM:
        return "Permission denied";
    case EEXIST:
        return "File exists";
    default:
        return message;
    }
}

// Sets error.name = number (a new reference, or null after a failure) and returns
// error; null with the error dropped when either step fails.
PyObject *with_number(PyObject *error, PyObject *name, PyObject *number) {
    // A null number means that creating it already failed, so the attribute is not tried.
    // PyObject_SetAttr takes its own reference, so the number is released on both paths.
    const bool set = number != nullptr && PyObject_SetAttr(error, name, number) == 0;
    Py_XDECREF(number);
    if (!set) {
        Py_DECREF(error);
        return nullptr;
    }
    return error;
}

}  // namespace

PyObject *os_error(int error, platform::FailureKind kind, const char *message,
                   PyObject *filename) {
    // The filename goes in as a third constructor argument, which OSError stores as its filename
    // attribute. The "O" format takes its own reference, so the caller keeps the one it passed.
    PyObject *raised = filename ? PyObject_CallFunction(py_globals.OSError, "isO", error,
                                                        strerror_text(error, message), filename)
                                : PyObject_CallFunction(py_globals.OSError, "is", error, message);
    if (!raised) {
        return nullptr;
    }
    return with_number(raised, py_globals.winerror,
                       PyLong_FromLong(platform::windows_error_number(error, kind)));
}

PyObject *request_os_error(const OVERLAPPED &overlapped, const char *message) {
    return os_error(platform::request_errno(overlapped.Internal),
                    platform::FailureKind::request_failed, message);
}

PyObject *write_os_error(const OVERLAPPED &overlapped, const char *message, std::uint64_t written,
                         std::uint64_t wanted) {
    std::string text = message;
    // With 4096 of 65536 bytes landed, the text gains " (4096 of 65536 bytes written)".
    if (written > 0) {
        text += " (" + std::to_string(written) + " of " + std::to_string(wanted) +
                " bytes written)";
    }
    // The string only has to live through this call, since the "s" format copies it into a Python
    // str.
    PyObject *error = request_os_error(overlapped, text.c_str());
    if (!error) {
        return nullptr;
    }
    return with_number(error, py_globals.characters_written, PyLong_FromUnsignedLongLong(written));
}

void translate_os_failure(const std::exception_ptr &exception, void *) {
    try {
        std::rethrow_exception(exception);
    } catch (const OsFailure &failure) {
        PyObject *raised = os_error(failure.error_number(), failure.kind(), failure.what(),
                                    failure.filename().ptr());
        if (raised) {
            // The type is read from the object because the constructor may have picked a subclass,
            // such as FileNotFoundError for ENOENT. PyErr_SetObject takes its own reference, so
            // ours is released next.
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(raised)), raised);
            Py_DECREF(raised);
        }
    }
}

}  // namespace quorvelin::py
