#include "py/os_error.h"

#include <cstdio>

#include "py/py_globals.h"
#include "py/win32_error.h"

namespace quorvelin::py {

PyObject *os_error_class(DWORD code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return py_globals.FileNotFoundError;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_SHARING_VIOLATION:
        return py_globals.PermissionError;
    case ERROR_FILE_EXISTS:
        return py_globals.FileExistsError;
    default:
        return py_globals.OSError;
    }
}

namespace {

void set_os_error(DWORD code, const char *message, const char *path) {
    PyObject *cls = os_error_class(code);
    char text[512];
    const char *chosen = message;
    if (path) {
        switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            std::snprintf(text, sizeof text, "No such file or directory: '%s'", path);
            break;
        case ERROR_ACCESS_DENIED:
            std::snprintf(text, sizeof text, "Permission denied: '%s'", path);
            break;
        case ERROR_FILE_EXISTS:
            std::snprintf(text, sizeof text, "File exists: '%s'", path);
            break;
        default:
            std::snprintf(text, sizeof text, "%s: '%s'", message, path);
            break;
        }
        chosen = text;
    }
    // A cut in the middle of a UTF-8 sequence makes this call fail; its error is the one raised.
    PyObject *error = PyObject_CallFunction(cls, "Is", static_cast<unsigned int>(code), chosen);
    if (error) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error)), error);
        Py_DECREF(error);
    }
}

}  // namespace

void translate_win32_error(const std::exception_ptr &exception, void *) {
    try {
        std::rethrow_exception(exception);
    } catch (const Win32Error &error) {
        set_os_error(error.code(), error.what(), error.path() ? error.path()->c_str() : nullptr);
    }
}

}  // namespace quorvelin::py
