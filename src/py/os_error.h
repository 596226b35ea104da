// Failed system calls and requests as the OSError a Python programmer tests.
#pragma once

#include <Python.h>

#include <cstdint>
#include <exception>

#include "platform/win32.h"
#include "platform/windows_error_number.h"

namespace quorvelin::py {

// OSError(errno, strerror[, filename]) as Python's own calls raise it: the
// constructor picks the subclass from errno (FileNotFoundError,
// IsADirectoryError, ...), and the number Windows gives such a failure goes
// into a `winerror` attribute (platform/windows_error_number.h). `message` is
// the strerror, except that with a filename ENOENT, EACCES/EPERM and EEXIST take
// the texts Python gives them. `filename` may be null. New reference, or null
// with an error set.
PyObject *os_error(int error, platform::FailureKind kind, const char *message,
                   PyObject *filename = nullptr);

// The failure a finished request reports in its OVERLAPPED: its errno. New
// reference, or null with an error set.
PyObject *request_os_error(const OVERLAPPED &overlapped, const char *message);

// The failure of a write or an append, which may have landed part of its bytes
// first: their count goes into `characters_written` (0 when none landed), as
// Python's own writers report it, and, when some did, into the strerror:
// "<message> (<written> of <wanted> bytes written)". New reference, or null
// with an error set.
PyObject *write_os_error(const OVERLAPPED &overlapped, const char *message, std::uint64_t written,
                         std::uint64_t wanted);

// The binding's exception translator for OsFailure: sets its OSError as the
// current Python error. When building it fails, the error of that failed call
// is the one left set. Other exceptions pass through.
void translate_os_failure(const std::exception_ptr &exception, void *);

}  // namespace quorvelin::py
