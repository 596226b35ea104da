// Windows error codes as the Python exceptions a Python programmer expects.
#pragma once

#include <Python.h>

#include "platform/win32.h"

// Borrowed reference to FileNotFoundError, PermissionError, FileExistsError or OSError.
PyObject *os_error_class(DWORD code);

// Raises class(code, text) as the current Python error and throws the binding's
// carrier of it. path is UTF-8 or null; with a path the text names it.
[[noreturn]] void raise_os_error(DWORD code, const char *message, const char *path = nullptr);
