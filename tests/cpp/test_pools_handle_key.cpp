#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "pools/handle_key.h"

using namespace quorvelin::pools;

namespace {

struct NormalisationCase {
    std::u16string_view path;  // as opening receives it
    std::u16string expected;
};

const NormalisationCase normalisation_cases[] = {
    {u"C:/Data/./x/../File.TXT", u"c:\\data\\file.txt"},
    {u"c:\\data\\file.txt", u"c:\\data\\file.txt"},
    {u"C:\\..\\a", u"c:\\a"},
    {u"./", u"."},
    {u"", u""},
    // separators: '/' becomes '\', runs collapse
    {u"a//b\\\\\\c", u"a\\b\\c"},
    {u"/tmp/Q/../File", u"\\tmp\\file"},
    {u"///x", u"\\x"},
    {u"\\\\", u"\\"},
    // '.' elements
    {u".\\a\\.\\b", u"a\\b"},
    {u"a/./b/./", u"a\\b\\"},
    {u"a\\.", u"a\\"},
    {u"C:.", u"c:"},
    {u"a\\...\\b", u"a\\...\\b"},
    // 'name\..' pairs
    {u"x\\y\\..\\", u"x\\"},
    {u"a\\b\\..\\..", u"."},
    {u"a\\..\\", u"."},
    {u".hidden\\..", u"."},
    {u"a\\b\\..\\..\\..", u".."},
    {u"a\\..\\..\\b", u"..\\b"},
    {u"..\\..\\a", u"..\\..\\a"},
    // no parent above a root directory, but a drive-relative path keeps its '..'
    {u"\\..\\..\\a", u"\\a"},
    {u"C:..\\a", u"c:..\\a"},
    // trailing separator after a final '..'
    {u"..\\", u".."},
    {u"a\\b\\..\\..\\..\\", u".."},
    // root names
    {u"C:", u"c:"},
    {u"C:\\", u"c:\\"},
    {u"//Server/Share/../x", u"\\\\server\\x"},
    {u"\\\\?\\C:\\Dir\\..\\F", u"\\\\?\\c:\\f"},
    // names that are not UTF-8 keep their bytes as lone surrogates
    {u"\xDCFF/../\xDC80.TXT", u"\xDC80.txt"},
    // only ASCII letters fold
    {u"\u00C4RGER\\Stra\u00DFe.TXT", u"\u00C4rger\\stra\u00DFe.txt"},
};

TEST(PoolsHandleKey, NormalisesAndFoldsPaths) {
    for (const auto &c : normalisation_cases) {
        SCOPED_TRACE(testing::PrintToString(std::u16string(c.path)));
        const HandleKey key = make_handle_key(c.path, GENERIC_READ, OPEN_EXISTING);
        EXPECT_EQ(key.path, c.expected);
        EXPECT_EQ(key.desired_access, GENERIC_READ);
        EXPECT_EQ(key.creation_disposition, OPEN_EXISTING);

        // A normalised path is already normal.
        const auto again = make_handle_key(key.path, GENERIC_READ, OPEN_EXISTING);
        EXPECT_EQ(again.path, key.path);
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
        {"spellings of one path", make_handle_key(u"C:/Data/./x/../File.TXT", read, OPEN_EXISTING),
         make_handle_key(u"c:\\data\\file.txt", read, OPEN_EXISTING), true},
        {"access differs", make_handle_key(u"c:\\f", read, OPEN_EXISTING),
         make_handle_key(u"c:\\f", read_write, OPEN_EXISTING), false},
        {"disposition differs", make_handle_key(u"c:\\f", read_write, OPEN_EXISTING),
         make_handle_key(u"c:\\f", read_write, OPEN_ALWAYS), false},
        {"non-ASCII case differs", make_handle_key(u"\u00C9", read, OPEN_EXISTING),
         make_handle_key(u"\u00E9", read, OPEN_EXISTING), false},
        {"bytes that are not UTF-8 differ", make_handle_key(u"\xDCFF", read, OPEN_EXISTING),
         make_handle_key(u"\xDCFE", read, OPEN_EXISTING), false},
        {"relative and absolute", make_handle_key(u"data\\a.txt", read, OPEN_EXISTING),
         make_handle_key(u"C:\\work\\data\\a.txt", read, OPEN_EXISTING), false},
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
