/*
 * Converts text between UTF-8 and UTF-16 one code point at a time, giving up on the whole input at
 * the first malformed sequence. Toward UTF-16, decode_utf8 validates a sequence and moves the
 * index past it, then utf8_to_utf16 writes one unit or a surrogate pair. Toward UTF-8,
 * utf16_to_utf8 joins the pairs itself and picks one to four bytes by the size of the code point.
 */
#include "platform/text_encoding.h"

#include <cstdint>

namespace quorvelin::platform {

namespace {

// Decodes one code point starting at text[i]; advances i. Returns -1 when malformed.
std::int32_t decode_utf8(std::string_view text, std::size_t &i) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass the ASCII test below.
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t length;
    std::uint32_t cp;
    std::uint32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, minimum = 0x10000;
    } else {
        return -1;
    }
    // Must precede the loop, which reads length - 1 bytes past the lead; the caller ensures only
    // that i itself is in range.
    if (i + length > text.size())
        return -1;
    for (std::size_t k = 1; k < length; ++k) {
        const std::uint8_t next = byte(i + k);
        if ((next & 0xC0) != 0x80)
            return -1;
        cp = (cp << 6) | (next & 0x3F);
    }
    // The minimum catches overlong forms: C1 81 decodes to 0x41, below 0x80, and is refused.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return -1;
    i += length;
    return static_cast<std::int32_t>(cp);
}

}  // namespace

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::int32_t cp = decode_utf8(text, i);
        if (cp < 0)
            return std::nullopt;
        if (cp < 0x10000) {
            out.push_back(static_cast<char16_t>(cp));
        } else {
            // U+1F600 leaves v = 0xF600, which gives 0xD83D and 0xDC00 + 0x200 = 0xDE00.
            const std::uint32_t v = static_cast<std::uint32_t>(cp) - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        }
    }
    return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                return std::nullopt;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            // Consumes the low unit too, so in D83D DC80 it completes U+1F480 and is not taken for
            // the raw byte 0x80.
            ++i;
        } else if (cp >= 0xDC80 && cp <= 0xDCFF) {
            // Python's surrogateescape stands for an undecodable byte this way.
            out.push_back(static_cast<char>(cp - 0xDC00));
            // The byte is already written; going on would also encode the surrogate as three
            // bytes.
            continue;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return std::nullopt;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

}  // namespace quorvelin::platform
