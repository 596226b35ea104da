// The one error type the engine and file layers throw for a failed system call.
// It crosses the binding boundary as a C++ exception and becomes the Python
// exception there, in one translator (translate_os_failure, py/os_error.h).
#pragma once

#include <nanobind/nanobind.h>

#include <exception>
#include <utility>

#include "platform/windows_error_number.h"

namespace quorvelin::py {

class OsFailure : public std::exception {
public:
    // `error` is the errno, taken right after the failed call (from
    // platform::last_errno() for the platform layer's calls). `message` is a
    // fixed text naming the call ("Failed to open file"); `filename` the path as
    // the caller gave it, when the failure concerns one; `kind` what failed,
    // which only numbers the error as Windows would. One with a filename is
    // made, copied and destroyed under the interpreter lock (it holds a Python
    // reference).
    OsFailure(int error, const char *message, nanobind::object filename = {},
              platform::FailureKind kind = platform::FailureKind::call)
        : errno_(error), kind_(kind), message_(message), filename_(std::move(filename)) {}

    int error_number() const noexcept { return errno_; }
    platform::FailureKind kind() const noexcept { return kind_; }
    const char *what() const noexcept override { return message_; }
    const nanobind::object &filename() const noexcept { return filename_; }

private:
    int errno_;
    platform::FailureKind kind_;
    const char *message_;
    nanobind::object filename_;
};

}  // namespace quorvelin::py
