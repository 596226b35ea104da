// The one error type the engine and file layers throw for a failed Win32 call.
// It crosses the binding boundary as a C++ exception and becomes the Python
// exception there, in one translator (translate_win32_error, py/os_error.h).
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "platform/win32.h"

namespace quorvelin::py {

class Win32Error : public std::exception {
public:
    // `message` is a fixed text naming the call ("Failed to open file"); `path`
    // (UTF-8) is given when the failure concerns one.
    Win32Error(DWORD code, const char *message, std::optional<std::string> path = std::nullopt)
        : code_(code), message_(message), path_(std::move(path)) {}

    DWORD code() const noexcept { return code_; }
    const char *what() const noexcept override { return message_; }
    const std::optional<std::string> &path() const noexcept { return path_; }

private:
    DWORD code_;
    const char *message_;
    std::optional<std::string> path_;
};

}  // namespace quorvelin::py
