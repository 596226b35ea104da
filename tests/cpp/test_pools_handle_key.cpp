#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <unordered_set>

#include "platform/text_encoding.h"
#include "pools/handle_key.h"

using namespace quorvelin::pools;

namespace {

struct NormalisationCase {
    const char *path;  // UTF-8, as opening receives it
    std::u16string expected;
};

const NormalisationCase normalisation_cases[] = {
    {"C:/Data/./x/../File.TXT", u"c:\\data\\file.txt"},
    {"c:\\data\\file.txt", u"c:\\data\\file.txt"},
    {"C:\\..\\a", u"c:\\a"},
    {"./", u"."},
    {"", u""},
    // separators: '/' becomes '\', runs collapse
    {"a//b\\\\\\c", u"a\\b\\c"},
    {"/tmp/Q/../File", u"\\tmp\\file"},
    {"///x", u"\\x"},
    {"\\\\", u"\\"},
    // '.' elements
    {".\\a\\.\\b", u"a\\b"},
    {"a/./b/./", u"a\\b\\"},
    {"a\\.", u"a\\"},
    {"C:.", u"c:"},
    {"a\\...\\b", u"a\\...\\b"},
    // 'name\..' pairs
    {"x\\y\\..\\", u"x\\"},
    {"a\\b\\..\\..", u"."},
    {"a\\..\\", u"."},
    {".hidden\\..", u"."},
    {"a\\b\\..\\..\\..", u".."},
    {"a\\..\\..\\b", u"..\\b"},
    {"..\\..\\a", u"..\\..\\a"},
    // no parent above a root directory, but a drive-relative path keeps its '..'
    {"\\..\\..\\a", u"\\a"},
    {"C:..\\a", u"c:..\\a"},
    // trailing separator after a final '..'
    {"..\\", u".."},
    {"a\\b\\..\\..\\..\\", u".."},
    // root names
    {"C:", u"c:"},
    {"C:\\", u"c:\\"},
    {"//Server/Share/../x", u"\\\\server\\x"},
    {"\\\\?\\C:\\Dir\\..\\F", u"\\\\?\\c:\\f"},
    // only ASCII letters fold
    {"\xC3\x84RGER\\Stra\xC3\x9F" "e.TXT", u"\u00C4rger\\stra\u00DFe.txt"},
};

TEST(PoolsHandleKey, NormalisesAndFoldsPaths) {
    for (const auto &c : normalisation_cases) {
        SCOPED_TRACE(c.path);
        const HandleKey key = make_handle_key(c.path, GENERIC_READ, OPEN_EXISTING);
        EXPECT_EQ(key.path, c.expected);
        EXPECT_EQ(key.desired_access, GENERIC_READ);
        EXPECT_EQ(key.creation_disposition, OPEN_EXISTING);

        // A normalised path is already normal.
        const auto again = make_handle_key(*quorvelin::platform::utf16_to_utf8(key.path),
                                           GENERIC_READ, OPEN_EXISTING);
        EXPECT_EQ(again.path, key.path);
    }
}

TEST(PoolsHandleKey, RejectsMalformedUtf8) {
    const char *malformed[] = {"\xFF", "a\xC0\xAF" "b", "\xED\xA0\x80", "abc\xE2\x82"};
    for (const char *path : malformed) {
        SCOPED_TRACE(path);
        EXPECT_THROW(make_handle_key(path, GENERIC_READ, OPEN_EXISTING), std::invalid_argument);
    }
}

struct KeyPairCase {
    const char *name;
    HandleKey a;
    HandleKey b;
    bool equal;
};

TEST(PoolsHandleKey, EqualityAndHash) {
    const DWORD read = GENERIC_READ;
    const DWORD read_write = GENERIC_READ | GENERIC_WRITE;
    const KeyPairCase cases[] = {
        {"spellings of one path", make_handle_key("C:/Data/./x/../File.TXT", read, OPEN_EXISTING),
         make_handle_key("c:\\data\\file.txt", read, OPEN_EXISTING), true},
        {"access differs", make_handle_key("c:\\f", read, OPEN_EXISTING),
         make_handle_key("c:\\f", read_write, OPEN_EXISTING), false},
        {"disposition differs", make_handle_key("c:\\f", read_write, OPEN_EXISTING),
         make_handle_key("c:\\f", read_write, OPEN_ALWAYS), false},
        {"non-ASCII case differs", make_handle_key("\xC3\x89", read, OPEN_EXISTING),
         make_handle_key("\xC3\xA9", read, OPEN_EXISTING), false},
        {"relative and absolute", make_handle_key("data\\a.txt", read, OPEN_EXISTING),
         make_handle_key("C:\\work\\data\\a.txt", read, OPEN_EXISTING), false},
        {"empty paths", HandleKey{u"", read, CREATE_ALWAYS}, HandleKey{u"", read, CREATE_ALWAYS},
         true},
    };
    const HandleKeyHash hash;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a == c.b, c.equal);
        if (c.equal)
            EXPECT_EQ(hash(c.a), hash(c.b));
        else
            EXPECT_NE(hash(c.a), hash(c.b));
        const std::unordered_set<HandleKey, HandleKeyHash> set{c.a, c.b};
        EXPECT_EQ(set.size(), c.equal ? 1u : 2u);
    }
}

// Values computed independently: FNV-1a 64 over the UTF-16LE path, combined
// with the FNV-1a of the little-endian access and then of the disposition.
TEST(PoolsHandleKey, HashValues) {
    const struct {
        HandleKey key;
        std::uint64_t hash;
    } cases[] = {
        {HandleKey{u"", 0, 0}, 0xfedd32f680050dc0ull},
        {HandleKey{u"c:\\data\\file.txt", GENERIC_READ, OPEN_EXISTING}, 0xde00f35bb774b892ull},
        {HandleKey{u"\u00E9", GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS}, 0xf0fc22db9248dfb2ull},
    };
    for (const auto &c : cases)
        EXPECT_EQ(HandleKeyHash{}(c.key), c.hash);
}

}  // namespace
