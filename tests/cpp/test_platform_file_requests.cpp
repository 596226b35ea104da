// Appends at the end of the file, and the flush and set-size requests, through a
// completion port on real files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/file_requests.h"
#include "test_platform_support.h"

using namespace platform_test;
using quorvelin::platform::flush_file_overlapped;
using quorvelin::platform::set_file_size_overlapped;

namespace {

constexpr ULONG_PTR file_key = 5;

// The unnamed namespace keeps this type apart from the one of the same name in the fault tests,
// which has an extra member.
struct PortedFile {
    Handle file;
    Handle port;

    PortedFile(const std::string &path, DWORD access)
        : file(open_file(path, access, OPEN_EXISTING)),
          port(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0)) {
        if (!file.valid() || CreateIoCompletionPort(file.get(), port.get(), file_key, 0) == nullptr)
            throw std::runtime_error("cannot open and associate " + path);
    }
};

// An offset with all 64 bits set, so both halves are 0xFFFFFFFF, is how WriteFile is asked to
// append.
OVERLAPPED at_end() { return at_offset(~std::uint64_t{0}); }

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined. A
// high half of 1 and a low half of 2 give 4294967298.
std::uint64_t offset_of(const OVERLAPPED &overlapped) {
    return (std::uint64_t{overlapped.OffsetHigh} << 32) | overlapped.Offset;
}

class PlatformFileRequests : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.file("journal");
    void SetUp() override { write_file(path, "head"); }
};

// Many appends in flight at once land in the order issued, each reporting where it
// landed, and a writer of another descriptor appending meanwhile loses nothing.
TEST_F(PlatformFileRequests, AppendsLandInIssueOrderAtTheRealEnd) {
    PortedFile f(path, GENERIC_WRITE);
    const int other = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // These seven bytes move the end from 4 to 11, so an append that relied on the size at opening
    // would overwrite them.
    ASSERT_EQ(::write(other, "<other>", 7), 7);  // after our handle was opened
    constexpr int count = 200;
    // All records are built before the first write is issued: a growing vector moves its strings,
    // and pending writes still point at their bytes.
    std::vector<std::string> records;
    std::vector<OVERLAPPED> overlapped(count, at_end());
    for (int i = 0; i < count; ++i)
        records.push_back("[" + std::to_string(i) + "]");
    for (int i = 0; i < count; ++i) {
        EXPECT_FALSE(WriteFile(f.file.get(), records[i].data(), DWORD(records[i].size()), nullptr,
                               &overlapped[i]));
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    }
    const auto entries = collect(f.port.get(), count);
    ASSERT_EQ(entries.size(), std::size_t(count));
    std::string expected = "head<other>";
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(entry_errno(entries[i]), 0);
        // The request writes the offset it landed at back into its OVERLAPPED. "[0]" lands at 11
        // and, being three bytes long, puts "[1]" at 14.
        EXPECT_EQ(offset_of(overlapped[i]), expected.size()) << i;
        expected += records[i];
    }
    EXPECT_EQ(read_file(path), expected);
    ::close(other);
}

TEST_F(PlatformFileRequests, AppendsNeedAPortAndWriteAccess) {
    Handle unported = open_file(path, GENERIC_WRITE, OPEN_EXISTING);
    OVERLAPPED overlapped = at_end();
    // This handle may write but has no port; the reader below has a port but may not write. Each
    // refusal therefore has one cause.
    EXPECT_FALSE(WriteFile(unported.get(), "x", 1, nullptr, &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    PortedFile reader(path, GENERIC_READ);
    EXPECT_FALSE(WriteFile(reader.file.get(), "x", 1, nullptr, &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(read_file(path), "head");
}

TEST_F(PlatformFileRequests, FlushAndSetSizeCompleteThroughThePort) {
    PortedFile f(path, GENERIC_READ | GENERIC_WRITE);
    // The cases run in order on one file. Shrinking to 2 discards "ad", so growing to 6 adds four
    // zero bytes and does not bring the old text back.
    const struct {
        std::int64_t size;
        std::string content;
    } cases[] = {{2, "he"}, {6, std::string("he") + std::string(4, '\0')}, {0, ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        OVERLAPPED sizing{};
        EXPECT_FALSE(set_file_size_overlapped(f.file.get(), c.size, &sizing));
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
        // The flush is issued while the resize may still be running, so each needs its own
        // OVERLAPPED, alive until both packets are in.
        OVERLAPPED flushing{};
        EXPECT_FALSE(flush_file_overlapped(f.file.get(), &flushing));
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
        const auto entries = collect(f.port.get(), 2);
        ASSERT_EQ(entries.size(), 2u);
        for (const auto &entry : entries) {
            EXPECT_EQ(entry_errno(entry), 0);
            EXPECT_EQ(entry.dwNumberOfBytesTransferred, 0u);
        }
        EXPECT_EQ(read_file(path), c.content);
    }
}

TEST_F(PlatformFileRequests, FlushAndSetSizeAreRefusedAtOnceWithoutWriteAccess) {
    PortedFile f(path, GENERIC_READ);
    OVERLAPPED overlapped{};
    EXPECT_FALSE(flush_file_overlapped(f.file.get(), &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(set_file_size_overlapped(f.file.get(), 1, &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // A request refused at once queues no packet; a caller that waited for one would wait for
    // ever.
    EXPECT_TRUE(port_is_empty(f.port.get()));
    EXPECT_EQ(read_file(path), "head");
}

}  // namespace
