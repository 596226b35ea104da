/*
 * Converts a path argument in two steps, os.fspath and then the file system encoding, and keeps
 * both results: the bytes for system calls and the original form for error messages.
 */
#include "py/path_argument.h"

#include <string_view>

namespace quorvelin::py {

namespace nb = nanobind;

namespace {

// Takes over a new reference; null becomes a C++ exception carrying the Python error that is set.
nb::object checked(PyObject *result) {
    if (!result) {
        throw nb::python_error();
    }
    return nb::steal(result);
}

}  // namespace

PathArgument path_argument(nb::handle argument) {
    PathArgument path;
    path.filename = checked(PyOS_FSPath(argument.ptr()));
    // open() encodes a str the same way: surrogateescape gives back undecodable bytes.
    const nb::object name = PyBytes_Check(path.filename.ptr())
                                ? path.filename
                                : checked(PyUnicode_EncodeFSDefault(path.filename.ptr()));
    char *bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(name.ptr(), &bytes, &size) != 0) {
        throw nb::python_error();
    }
    // The explicit size keeps an embedded NUL visible: b"a\0b" gives three bytes, not one.
    const std::string_view text(bytes, static_cast<std::size_t>(size));
    if (text.find('\0') != std::string_view::npos) {
        throw nb::value_error("path must not contain NUL characters");
    }
    path.bytes = text;
    return path;
}

}  // namespace quorvelin::py
