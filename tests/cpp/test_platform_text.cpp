// UTF-8 and UTF-16 names, and the bytes Python's surrogateescape carries.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/text_encoding.h"

using quorvelin::platform::utf16_to_utf8;
using quorvelin::platform::utf8_to_utf16;

namespace {

TEST(PlatformText, EscapedBytesBecomeThoseBytes) {
    const struct {
        std::u16string wide;
        std::optional<std::string> narrow;
    } cases[] = {
        {u"plain", "plain"},
        {u"\u00E9\u65E5\xD83D\xDCC1", "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x93\x81"},
        {u"\xDC80", "\x80"},
        {u"\xDCFF", "\xFF"},
        {u"a\xDCC3\xDCA9z", "a\xC3\xA9z"},  // as os.fsencode gives it, the same name as "aéz"
        {u"\xD83D\xDCC1\xDCFE", "\xF0\x9F\x93\x81\xFE"},  // a pair first, then a lone one
        // every other lone surrogate is refused
        {u"\xDC7F", std::nullopt},
        {u"\xDD00", std::nullopt},
        {u"\xDC00", std::nullopt},
        {u"\xD800", std::nullopt},
        {u"\xD800x", std::nullopt},
        {u"\xDBFF\xDBFF", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.wide));
        EXPECT_EQ(utf16_to_utf8(c.wide), c.narrow);
    }
}

TEST(PlatformText, Utf8ToUtf16StaysStrict) {
    for (const char *malformed : {"\xFF", "a\xC0\xAF" "b", "\xED\xA0\x80", "abc\xE2\x82"}) {
        SCOPED_TRACE(malformed);
        EXPECT_EQ(utf8_to_utf16(malformed), std::nullopt);
    }
    EXPECT_EQ(utf8_to_utf16("\xC3\xA9\xF0\x9F\x93\x81"), std::u16string(u"\u00E9\xD83D\xDCC1"));
}

}  // namespace
