// The identity of a pooled file handle: the file's normalised path together with
// the access and disposition it was opened with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win32.h"

namespace quorvelin::pools {

struct HandleKey {
    std::string path;  // empty for opens that bypass the pool (create, truncate, by descriptor)
    std::uint32_t desired_access = 0;
    std::uint32_t creation_disposition = 0;

    bool operator==(const HandleKey &) const = default;
};

// FNV-1a over the path's bytes, mixed with the FNV-1a of the access and then of
// the disposition.
struct HandleKeyHash {
    std::size_t operator()(const HandleKey &key) const noexcept;
};

// Normalises the path's bytes lexically (no file system access), only where the
// spellings name one file whatever the folders are: runs of '/' collapse, '.'
// elements go, and '..' right under the root directory is the root. Everything
// else is kept as it is: case (names differ by it), '\' (a byte of a name), any
// byte that is not UTF-8, and 'name/..' (name may be a symbolic link, or not a
// folder at all). Relative paths stay relative.
HandleKey make_handle_key(std::string_view path, DWORD access, DWORD disposition);

}  // namespace quorvelin::pools
