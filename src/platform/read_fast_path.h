// A read that the page cache can serve completes on the issuing thread, with no
// thread hop. Every choice between this path and the asynchronous one, and the
// kernel behaviour behind it, lives in read_fast_path.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win32.h"

namespace quorvelin::platform {

class File;

// The inline path copies on the issuing thread, which is an event loop's: a copy
// of this size from the page cache takes about half a millisecond here (about
// 9 GB/s), so no read holds the loop much longer. Larger reads run on the
// backend, straight into the memory they deliver.
inline constexpr DWORD max_inline_read = 4u << 20;

enum class InlineReadResult {
    complete,     // bytes holds the count: the whole range, or up to the end of the file
    end_of_file,  // the offset is at or past the end of the file
    failed,       // error holds the errno the system reported
    go_async,     // the rest (after bytes already read) needs the asynchronous path
};

struct InlineRead {
    InlineReadResult result;
    DWORD bytes = 0;
    int error = 0;
};

// What a read at offset achieved without waiting for the device (see
// InlineReadResult); file and buffer stay the caller's.
InlineRead try_read_inline(File &file, std::byte *buffer, DWORD length, std::uint64_t offset);

}  // namespace quorvelin::platform
