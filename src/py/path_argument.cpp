#include "py/path_argument.h"

#include <cstring>
#include <vector>

namespace quorvelin::py {

namespace nb = nanobind;

namespace {

nb::object checked(PyObject *result) {
    if (!result) {
        throw nb::python_error();
    }
    return nb::steal(result);
}

// Code points as UTF-16 code units; lone surrogates stay lone.
std::u16string utf16_of(PyObject *text) {
    const Py_ssize_t length = PyUnicode_GetLength(text);
    if (length < 0) {
        throw nb::python_error();
    }
    std::vector<Py_UCS4> points(static_cast<std::size_t>(length));
    if (length > 0 && PyUnicode_AsUCS4(text, points.data(), length, 0) == nullptr) {
        throw nb::python_error();
    }
    std::u16string wide;
    wide.reserve(points.size());
    for (const Py_UCS4 cp : points) {
        if (cp < 0x10000) {
            wide.push_back(static_cast<char16_t>(cp));
        } else {
            wide.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            wide.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        }
    }
    return wide;
}

}  // namespace

PathArgument path_argument(nb::handle argument) {
    PathArgument path;
    path.filename = checked(PyOS_FSPath(argument.ptr()));
    // The bytes the system is given: open() encodes a str the same way.
    const nb::object name = PyBytes_Check(path.filename.ptr())
                                ? path.filename
                                : checked(PyUnicode_EncodeFSDefault(path.filename.ptr()));
    const char *bytes = PyBytes_AsString(name.ptr());
    const Py_ssize_t size = PyBytes_Size(name.ptr());
    if (std::memchr(bytes, '\0', static_cast<std::size_t>(size)) != nullptr) {
        throw nb::value_error("path must not contain NUL characters");
    }
    const nb::object text = checked(PyUnicode_DecodeUTF8(bytes, size, "surrogateescape"));
    path.wide = utf16_of(text.ptr());
    return path;
}

}  // namespace quorvelin::py
