// Conversions between UTF-8 and UTF-16 (WCHAR) text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvelin::platform {

// The converted text, or an empty optional for malformed input: invalid bytes,
// overlong forms, surrogates encoded in UTF-8, or lone surrogates in UTF-16.
// Unlike the Win32 calls, these throw std::bad_alloc when memory runs out.
std::optional<std::u16string> utf8_to_utf16(std::string_view text);

// Strict as well, but for the lone surrogates U+DC80..U+DCFF: each becomes the
// raw byte 0x80..0xFF it stands for, undoing Python's surrogateescape, so that a
// file name that is not UTF-8 can be carried in UTF-16 and opened again.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

}  // namespace quorvelin::platform
