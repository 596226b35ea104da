// The identity of a pooled file handle: the file's normalised, case-folded path
// together with the access and disposition it was opened with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win32.h"

namespace quorvelin::pools {

struct HandleKey {
    std::u16string path;  // empty for opens that bypass the pool (create, truncate, by descriptor)
    std::uint32_t desired_access = 0;
    std::uint32_t creation_disposition = 0;

    bool operator==(const HandleKey &) const = default;
};

// FNV-1a over the path's UTF-16 code units (little-endian bytes), mixed with the
// FNV-1a of the access and then of the disposition.
struct HandleKeyHash {
    std::size_t operator()(const HandleKey &key) const noexcept;
};

// Normalises the UTF-16 path lexically (no file system access) and folds ASCII
// letters to lower case. Relative paths stay relative. Any code units are kept,
// lone surrogates too (a name that is not UTF-8 carries its bytes as U+DC80..U+DCFF).
HandleKey make_handle_key(std::u16string_view path, DWORD access, DWORD disposition);

}  // namespace quorvelin::pools
