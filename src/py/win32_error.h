// The one error type the engine and file layers throw for a failed Win32 call.
// It crosses the binding boundary as a C++ exception and becomes the Python
// exception there, in one translator (translate_win32_error, py/os_error.h).
#pragma once

#include <nanobind/nanobind.h>

#include <exception>
#include <utility>

#include "platform/last_errno.h"
#include "platform/win32.h"

namespace quorvelin::py {

// The errno behind `code`, a code just read from GetLastError: the thread's
// last errno while its last error is still `code`, else (something failed in
// between) the errno that fits the code.
inline int errno_behind(DWORD code) {
    return GetLastError() == code ? platform::last_errno() : platform::fitting_errno(code);
}

class Win32Error : public std::exception {
public:
    // `code` is what GetLastError gave just before, and the errno behind it is
    // taken with it (errno_behind). `message` is a fixed text naming the call
    // ("Failed to open file"); `filename` the path as the caller gave it, when
    // the failure concerns one. One with a filename is made, copied and
    // destroyed under the interpreter lock (it holds a Python reference).
    Win32Error(DWORD code, const char *message, nanobind::object filename = {})
        : code_(code),
          errno_(errno_behind(code)),
          message_(message),
          filename_(std::move(filename)) {}

    DWORD code() const noexcept { return code_; }
    int error_number() const noexcept { return errno_; }
    const char *what() const noexcept override { return message_; }
    const nanobind::object &filename() const noexcept { return filename_; }

private:
    DWORD code_;
    int errno_;
    const char *message_;
    nanobind::object filename_;
};

}  // namespace quorvelin::py
