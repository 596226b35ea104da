/*
 * Checks the keys that identify an opened file: make_handle_key rewrites the path as text and
 * keeps it with the access and the disposition, and equality and HandleKeyHash take in all three.
 * The rewriting joins only spellings that must reach the same file, so parts that could lead
 * elsewhere stay in the key. Tables cover the rewritten text, then pairs of keys, then fixed hash
 * values.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "pools/handle_key.h"

using namespace quorvelin::pools;

namespace {

struct NormalisationCase {
    std::string_view path;  // the bytes opening receives
    std::string expected;
};

// A final '.' goes but its separator stays, so "a/." becomes "a/" and still asks for a folder.
// "./" becomes "." and not an empty path, while an empty path stays empty. "//../x" first
// collapses to "/../x", and since the root has no parent it ends as "/x". In the last entry the
// literal is split because the 'e' would otherwise be read as another hex digit of \x9F.
const NormalisationCase normalisation_cases[] = {
    {"/Data/./x/../File.TXT", "/Data/x/../File.TXT"},
    {"./", "."},
    {".", "."},
    {"", ""},
    // separators: runs collapse
    {"a//b///c", "a/b/c"},
    {"///x", "/x"},
    {"//", "/"},
    {"/", "/"},
    // '.' elements
    {"./a/./b", "a/b"},
    {"a/./b/./", "a/b/"},
    {"a/.", "a/"},
    {"a/.../b", "a/.../b"},
    {".hidden/a", ".hidden/a"},
    // 'name/..' stays: name may be a symbolic link, or not a folder
    {"x/y/../", "x/y/../"},
    {"a/b/../..", "a/b/../.."},
    {"../../a", "../../a"},
    {"../", "../"},
    // no parent above the root directory
    {"/../../a", "/a"},
    {"/..", "/"},
    {"//../x", "/x"},
    // a trailing separator asks for a folder: kept
    {"a/", "a/"},
    // '\' is a byte of a name, case is kept, bytes that are not UTF-8 too
    {"a\\b\\..\\c", "a\\b\\..\\c"},
    {"C:\\Data", "C:\\Data"},
    {"\xFF/./\x80.TXT", "\xFF/\x80.TXT"},
    {"\xC3\x84RGER/Stra\xC3\x9F" "e.TXT", "\xC3\x84RGER/Stra\xC3\x9F" "e.TXT"},
};

TEST(PoolsHandleKey, NormalisesPaths) {
    for (const auto &c : normalisation_cases) {
        // PrintToString escapes unprintable bytes, which keeps the trace readable for paths that
        // are not UTF-8.
        SCOPED_TRACE(testing::PrintToString(std::string(c.path)));
        const HandleKey key = make_handle_key(c.path, GENERIC_READ, OPEN_EXISTING);
        EXPECT_EQ(key.path, c.expected);
        EXPECT_EQ(key.desired_access, GENERIC_READ);
        EXPECT_EQ(key.creation_disposition, OPEN_EXISTING);

        // A normalised path is already normal.
        const auto again = make_handle_key(key.path, GENERIC_READ, OPEN_EXISTING);
        EXPECT_EQ(again.path, key.path);
    }
}

// Two keys and whether they must count as the same one; name only labels a failure.
struct KeyPairCase {
    const char *name;
    HandleKey a;
    HandleKey b;
    bool equal;
};

// The pairs differ in one respect at a time, so a failure points to the field or path rule at
// fault. "link/../f" is not "f", since link may be a symbolic link, and a relative path is not
// resolved against a working directory.
TEST(PoolsHandleKey, EqualityAndHash) {
    const DWORD read = GENERIC_READ;
    const DWORD read_write = GENERIC_READ | GENERIC_WRITE;
    const KeyPairCase cases[] = {
        {"spellings of one path", make_handle_key("/data/./x//file.txt", read, OPEN_EXISTING),
         make_handle_key("/data/x/file.txt", read, OPEN_EXISTING), true},
        {"access differs", make_handle_key("/f", read, OPEN_EXISTING),
         make_handle_key("/f", read_write, OPEN_EXISTING), false},
        {"disposition differs", make_handle_key("/f", read_write, OPEN_EXISTING),
         make_handle_key("/f", read_write, OPEN_ALWAYS), false},
        {"ASCII case differs", make_handle_key("/data/File.txt", read, OPEN_EXISTING),
         make_handle_key("/data/file.txt", read, OPEN_EXISTING), false},
        {"non-ASCII case differs", make_handle_key("\xC3\x89", read, OPEN_EXISTING),
         make_handle_key("\xC3\xA9", read, OPEN_EXISTING), false},
        {"'\\' is no separator", make_handle_key("a\\b", read, OPEN_EXISTING),
         make_handle_key("a/b", read, OPEN_EXISTING), false},
        {"through a parent", make_handle_key("link/../f", read, OPEN_EXISTING),
         make_handle_key("f", read, OPEN_EXISTING), false},
        {"bytes that are not UTF-8 differ", make_handle_key("\xFF", read, OPEN_EXISTING),
         make_handle_key("\xFE", read, OPEN_EXISTING), false},
        {"relative and absolute", make_handle_key("data/a.txt", read, OPEN_EXISTING),
         make_handle_key("/work/data/a.txt", read, OPEN_EXISTING), false},
        {"empty paths", HandleKey{"", read, CREATE_ALWAYS}, HandleKey{"", read, CREATE_ALWAYS},
         true},
    };
    const HandleKeyHash hash;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a == c.b, c.equal);
        // Equal keys must hash alike or the set below could not find them. Different keys may
        // collide in general, but for these fixed pairs the hashes are expected to differ.
        if (c.equal)
            EXPECT_EQ(hash(c.a), hash(c.b));
        else
            EXPECT_NE(hash(c.a), hash(c.b));
        // Uses the hash and operator== together, as a container does: an equal pair collapses to
        // one element.
        const std::unordered_set<HandleKey, HandleKeyHash> set{c.a, c.b};
        EXPECT_EQ(set.size(), c.equal ? 1u : 2u);
    }
}

// Values computed independently: FNV-1a 64 over the path's bytes, combined
// with the FNV-1a of the little-endian access and then of the disposition.
TEST(PoolsHandleKey, HashValues) {
    // The keys are filled in directly instead of through make_handle_key, so a change to the path
    // rules cannot move these values. A change to the byte order, the field order or the hash
    // constants shows up here even if equal keys still hash alike.
    const struct {
        HandleKey key;
        std::uint64_t hash;
    } cases[] = {
        {HandleKey{"", 0, 0}, 0xfedd32f680050dc0ull},
        {HandleKey{"/data/file.txt", GENERIC_READ, OPEN_EXISTING}, 0x42b484c108907bfbull},
        {HandleKey{"\xC3\xA9", GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS}, 0x7ca2039774c4427aull},
        {HandleKey{"raw-\xFF", GENERIC_READ, OPEN_EXISTING}, 0x9a2cc2af38349e7aull},
    };
    for (const auto &c : cases)
        EXPECT_EQ(HandleKeyHash{}(c.key), c.hash);
}

}  // namespace
