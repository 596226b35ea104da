// The open-mode grammar of AsyncFile and what a mode asks of CreateFileW.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/win32.h"

namespace quorvelin::file {

struct OpenMode {
    std::uint8_t read = 0;
    std::uint8_t write = 0;
    std::uint8_t append = 0;
    std::uint8_t plus_seen = 0;
    std::uint8_t r_seen = 0;
    std::uint8_t w_seen = 0;
    std::uint8_t a_seen = 0;
    std::uint8_t x_seen = 0;
};

// Every character may appear anywhere and repeat; others ('b', 't', ...) are ignored.
// Throws std::invalid_argument (ValueError in Python) for an unusable mode.
OpenMode parse_open_mode(std::string_view mode);

// GENERIC_READ and/or GENERIC_WRITE.
DWORD desired_access(const OpenMode &mode);

// Opening by path: 'x' wins over 'a', which wins over 'w'.
DWORD path_disposition(const OpenMode &mode);

// Reopening a descriptor's file: 'w' wins over 'a', which wins over 'x'.
DWORD descriptor_disposition(const OpenMode &mode);

}  // namespace quorvelin::file
