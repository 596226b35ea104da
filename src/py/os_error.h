// Windows error codes as the Python exceptions a Python programmer expects.
#pragma once

#include <Python.h>

#include <exception>

#include "platform/win32.h"

namespace quorvelin::py {

// Borrowed reference to FileNotFoundError, PermissionError, FileExistsError or OSError.
PyObject *os_error_class(DWORD code);

// The binding's exception translator for Win32Error: sets class(code, text) as
// the current Python error, the text naming the path when the error has one.
// When building the exception fails (a text cut inside a UTF-8 sequence), the
// error of that failed call is the one left set. Other exceptions pass through.
void translate_win32_error(const std::exception_ptr &exception, void *);

}  // namespace quorvelin::py
