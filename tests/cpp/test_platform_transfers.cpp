// Overlapped reads and writes through a completion port, on real files on
// ext4 (/tmp) and tmpfs (/dev/shm), which refuses non-blocking reads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/last_errno.h"
#include "platform/test_hooks.h"
#include "test_platform_support.h"

using namespace platform_test;

namespace {

// Both kinds of association in these tests pass this key, and the packets read through
// read_to_packet must hand it back unchanged.
constexpr ULONG_PTR file_key = 77;
const std::string ten = "0123456789";

// A file associated with its own port.
struct PortedFile {
    // Members are initialised in declaration order, so the file is opened before the port exists,
    // and the port is destroyed first.
    Handle file;
    Handle port;

    PortedFile(const std::string &path, DWORD access, DWORD disposition = OPEN_EXISTING)
        : file(open_file(path, access, disposition)),
          port(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0)) {
        // Called with INVALID_HANDLE_VALUE above, the function made an empty port; called with a
        // file and that port, it ties the two together. The validity test comes first, so a failed
        // open never reaches the association, and the throw keeps a test from running on a
        // half-built pair.
        if (!file.valid() || CreateIoCompletionPort(file.get(), port.get(), file_key, 0) == nullptr)
            throw std::runtime_error("cannot open and associate " + path);
    }
};

class PlatformTransfers : public ::testing::TestWithParam<const char *> {
protected:
    // Must stay declared before path, whose initialiser calls dir.file().
    TempDir dir{GetParam()};
    std::string path = dir.file("f");
    // The fixture is built anew for each test and parameter, so each test starts with the ten
    // digits at path, whatever an earlier one wrote.
    void SetUp() override { write_file(path, ten); }
};

INSTANTIATE_TEST_SUITE_P(FileSystems, PlatformTransfers, ::testing::Values("/tmp", "/dev/shm"),
                         [](const auto &info) {
                             // GoogleTest allows no slash in a parameter name, so the folder is
                             // mapped to a word. The std::string makes == compare the text instead
                             // of two pointers.
                             return std::string(info.param) == "/tmp" ? "ext4" : "tmpfs";
                         });

// A read either finishes at once (TRUE) or is pending (997); both queue one packet.
OVERLAPPED_ENTRY read_to_packet(PortedFile &f, void *buffer, DWORD length, OVERLAPPED &overlapped,
                                BOOL *at_once) {
    // No read here moves 12345 bytes, so a ReadFile that returns TRUE without setting the count
    // fails the comparison with the packet below.
    DWORD transferred = 12345;
    *at_once = ReadFile(f.file.get(), buffer, length, &transferred, &overlapped);
    if (!*at_once) {
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    }
    // Taking the packet before returning also means that the kernel or the pool is done with the
    // caller's buffer and OVERLAPPED, so the caller may reuse or drop both.
    const auto entries = collect(f.port.get(), 1);
    // ASSERT cannot be used in a function that returns a value. If no packet came, at(0) throws
    // and the test fails there, where operator[] would read past the end.
    EXPECT_EQ(entries.size(), 1u);
    if (*at_once) {
        EXPECT_EQ(transferred, entries.at(0).dwNumberOfBytesTransferred);
    }
    EXPECT_EQ(entries.at(0).lpCompletionKey, file_key);
    EXPECT_EQ(entries.at(0).lpOverlapped, &overlapped);
    return entries.at(0);
}

TEST_P(PlatformTransfers, ReadsDeliverTheirBytesWithOnePacket) {
    PortedFile f(path, GENERIC_READ);
    // The third case asks for 100 bytes at offset 4 of a ten-byte file and must get the six bytes
    // "456789": a read cut short by the end is a success with a smaller count.
    const struct {
        std::uint64_t offset;
        DWORD length;
        std::string expected;
    } cases[] = {{0, 10, ten}, {3, 4, "3456"}, {4, 100, "456789"}, {9, 1, "9"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.offset);
        char buffer[128] = {};
        OVERLAPPED overlapped = at_offset(c.offset);
        BOOL at_once = FALSE;
        const OVERLAPPED_ENTRY entry = read_to_packet(f, buffer, c.length, overlapped, &at_once);
        EXPECT_EQ(entry_errno(entry), 0);
        EXPECT_EQ(std::string(buffer, entry.dwNumberOfBytesTransferred), c.expected);
        // The outcome is stored in the OVERLAPPED as well as in the packet: the status in
        // Internal, the byte count in InternalHigh.
        EXPECT_EQ(overlapped.Internal, 0u);
        EXPECT_EQ(overlapped.InternalHigh, c.expected.size());
        // read_to_packet has already taken one packet, so anything still queued would be a second
        // report of the same read.
        EXPECT_TRUE(port_is_empty(f.port.get()));
    }
}

// ext4 serves cached data at once; tmpfs refuses the non-blocking read, so its
// reads go through the pool.
TEST_P(PlatformTransfers, CachedReadsFinishAtOnceWhereTheFileSystemAllows) {
    PortedFile f(path, GENERIC_READ);
    char buffer[10];
    OVERLAPPED overlapped = at_offset(0);
    BOOL at_once = FALSE;
    // The first read may go either way; its answer is overwritten by the second call, and only the
    // second is checked. Reusing the buffer and OVERLAPPED is allowed because the first packet has
    // been collected.
    read_to_packet(f, buffer, 10, overlapped, &at_once);
    read_to_packet(f, buffer, 10, overlapped, &at_once);  // tmpfs was remembered by now
    EXPECT_EQ(at_once, std::string(GetParam()) == "/tmp");
}

TEST_P(PlatformTransfers, ReadAtOrPastTheEndFailsAtOnceOrCompletesWithEndOfFile) {
    PortedFile f(path, GENERIC_READ);
    // Offset 10 is exactly the file's size, the first position with nothing to read; 11 and 1 MiB
    // lie beyond it.
    const std::uint64_t offsets[] = {10, 11, 1 << 20};
    for (std::uint64_t offset : offsets) {
        SCOPED_TRACE(offset);
        char buffer[4];
        OVERLAPPED overlapped = at_offset(offset);
        if (ReadFile(f.file.get(), buffer, 4, nullptr, &overlapped)) {
            ADD_FAILURE() << "read past the end succeeded";
            continue;
        }
        // The end may be reported in two ways, and exactly one must be used: a failure at once,
        // which leaves the port empty, or a pending read whose packet carries the end-of-file
        // status and zero bytes.
        if (GetLastError() == ERROR_HANDLE_EOF) {
            EXPECT_EQ(quorvelin::platform::last_errno(), quorvelin::platform::end_of_file_status);
            EXPECT_TRUE(port_is_empty(f.port.get()));
            continue;
        }
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        const auto entries = collect(f.port.get(), 1);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entry_errno(entries[0]), quorvelin::platform::end_of_file_status);
        EXPECT_EQ(entries[0].dwNumberOfBytesTransferred, 0u);
        EXPECT_EQ(overlapped.Internal, entries[0].Internal);
    }
}

TEST_P(PlatformTransfers, WritesArePendingAndLandAtTheirOffsets) {
    PortedFile f(path, GENERIC_WRITE);
    const struct {
        std::uint64_t offset;
        std::string data;
    } cases[] = {{0, "ab"}, {8, "XYZ"}, {14, "gap"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.offset);
        OVERLAPPED overlapped = at_offset(c.offset);
        DWORD written = 99;
        EXPECT_FALSE(WriteFile(f.file.get(), c.data.data(), DWORD(c.data.size()), &written,
                               &overlapped));
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
        // The packet must be collected before the iteration ends, because the OVERLAPPED lives on
        // this iteration's stack while the write is pending.
        const auto entries = collect(f.port.get(), 1);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entry_errno(entries[0]), 0);
        EXPECT_EQ(entries[0].dwNumberOfBytesTransferred, c.data.size());
        EXPECT_EQ(entries[0].lpOverlapped, &overlapped);
        EXPECT_EQ(overlapped.InternalHigh, c.data.size());
    }
    // "ab" replaces bytes 0 and 1, "XYZ" at 8 replaces two digits and extends the file to 11
    // bytes, and "gap" at 14 leaves bytes 11 to 13 unwritten, which read back as zeros.
    EXPECT_EQ(read_file(path), std::string("ab234567XYZ") + std::string(3, '\0') + "gap");
    // Overlapped transfers leave the descriptor's own position alone.
    LARGE_INTEGER position{};
    // Moving by zero from the current position reports that position without changing it.
    ASSERT_TRUE(SetFilePointerEx(f.file.get(), LARGE_INTEGER{}, &position, FILE_CURRENT));
    EXPECT_EQ(position.QuadPart, 0);
}

TEST_P(PlatformTransfers, SkipOnSuccessQueuesNoPacketForAnAtOnceFinish) {
    PortedFile f(path, GENERIC_READ | GENERIC_WRITE);
    ASSERT_TRUE(
        SetFileCompletionNotificationModes(f.file.get(), FILE_SKIP_COMPLETION_PORT_ON_SUCCESS));
    char buffer[10];
    OVERLAPPED overlapped = at_offset(0);
    DWORD transferred = 0;
    // Zero bytes always finish at once, on every file system.
    EXPECT_TRUE(ReadFile(f.file.get(), buffer, 0, &transferred, &overlapped));
    // Without the skip mode this successful read would have queued a packet, as read_to_packet
    // expects of its reads.
    EXPECT_TRUE(port_is_empty(f.port.get()));
    // Whether the data comes at once depends on the file system, so both results are accepted.
    // What must hold is the pairing: success with no packet, or pending with one.
    if (ReadFile(f.file.get(), buffer, 10, &transferred, &overlapped)) {
        EXPECT_EQ(transferred, 10u);
        EXPECT_TRUE(port_is_empty(f.port.get()));
    } else {
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);  // pending still reports
        EXPECT_EQ(collect(f.port.get(), 1).size(), 1u);
    }
    // A write is never finished at once, so it always reports.
    EXPECT_FALSE(WriteFile(f.file.get(), "x", 1, nullptr, &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    // Also waits for the write to end before its OVERLAPPED goes out of scope.
    EXPECT_EQ(collect(f.port.get(), 1).size(), 1u);
}

// Each refusal is checked in both error forms, the Windows code from GetLastError and the errno
// behind it, because one Windows code can stand for several errnos.
struct RefusedCase {
    const char *name;
    DWORD access;
    bool write;
    std::uint64_t offset;
    DWORD error;
    int errno_value;  // a descriptor not open for the transfer: EBADF, as Linux says
};

TEST_P(PlatformTransfers, RefusedAtOnceQueuesNoPacket) {
    // The last case uses offset 9223372036854775808, one more than a signed 64-bit file offset can
    // hold. Its handle is open for both directions, so the access check cannot be what refuses it.
    const RefusedCase cases[] = {
        {"read_on_write_only", GENERIC_WRITE, false, 0, ERROR_ACCESS_DENIED, EBADF},
        {"write_on_read_only", GENERIC_READ, true, 0, ERROR_ACCESS_DENIED, EBADF},
        {"read_on_no_access", 0, false, 0, ERROR_ACCESS_DENIED, EBADF},
        {"offset_beyond_int64", GENERIC_READ | GENERIC_WRITE, true, 1ull << 63,
         ERROR_INVALID_PARAMETER, EINVAL},
    };
    for (const RefusedCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new port for each case, so a stray packet is blamed on the case that queued it.
        PortedFile f(path, c.access);
        char buffer[4] = {};
        OVERLAPPED overlapped = at_offset(c.offset);
        const BOOL done = c.write ? WriteFile(f.file.get(), buffer, 4, nullptr, &overlapped)
                                  : ReadFile(f.file.get(), buffer, 4, nullptr, &overlapped);
        EXPECT_FALSE(done);
        // Both error values are read straight after the transfer, before another platform call
        // gets a chance to replace them.
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(quorvelin::platform::last_errno(), c.errno_value);
        EXPECT_TRUE(port_is_empty(f.port.get()));
    }
    // An accepted write would have put four zero bytes over "0123".
    EXPECT_EQ(read_file(path), ten);
}

TEST_P(PlatformTransfers, WithoutAPortAnOverlappedTransferFinishesInPlace) {
    Handle file = open_file(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    char buffer[8] = {};
    OVERLAPPED overlapped = at_offset(6);
    DWORD transferred = 0;
    EXPECT_TRUE(ReadFile(file.get(), buffer, 8, &transferred, &overlapped));
    // Eight bytes were asked for at offset 6, but only four are left before the end.
    EXPECT_EQ(std::string(buffer, transferred), "6789");
    EXPECT_EQ(overlapped.InternalHigh, 4u);
    overlapped = at_offset(10);
    // With an OVERLAPPED, a read at the end fails with ERROR_HANDLE_EOF; the plain handle in the
    // next test gets a successful read of zero bytes instead.
    EXPECT_FALSE(ReadFile(file.get(), buffer, 8, &transferred, &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
    overlapped = at_offset(1);
    // Two bytes at offset 1 replace "12" and leave the rest, which gives "0ab3456789".
    EXPECT_TRUE(WriteFile(file.get(), "ab", 2, &transferred, &overlapped));
    EXPECT_EQ(read_file(path), "0ab3456789");
}

TEST_P(PlatformTransfers, WithoutAnOverlappedTheFilePointerIsUsed) {
    Handle overlapped_handle = open_file(path, GENERIC_READ, OPEN_EXISTING);
    char buffer[16];
    DWORD transferred = 0;
    // A handle opened for overlapped use has no file pointer to fall back on, so a transfer
    // without an OVERLAPPED is refused.
    EXPECT_FALSE(ReadFile(overlapped_handle.get(), buffer, 4, &transferred, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // The last argument, 0, opens the file without the overlapped flag. Reads and writes then
    // share one pointer: four bytes read move it to 4, "ab" replaces bytes 4 and 5, and the next
    // read starts at 6.
    Handle plain = open_file(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, 0);
    ASSERT_TRUE(ReadFile(plain.get(), buffer, 4, &transferred, nullptr));
    EXPECT_EQ(std::string(buffer, transferred), "0123");
    ASSERT_TRUE(WriteFile(plain.get(), "ab", 2, &transferred, nullptr));
    ASSERT_TRUE(ReadFile(plain.get(), buffer, 16, &transferred, nullptr));
    EXPECT_EQ(std::string(buffer, transferred), "6789");
    ASSERT_TRUE(ReadFile(plain.get(), buffer, 16, &transferred, nullptr));
    EXPECT_EQ(transferred, 0u);  // the end of the file is a successful empty read
    EXPECT_EQ(read_file(path), "0123ab6789");
}

// A large read that the kernel may split is continued until the end.
TEST_P(PlatformTransfers, LargeTransfersAreContinuedToTheirEnd) {
    std::string big(8 << 20, '\0');
    // The pattern repeats every 251 bytes, a prime, so it never lines up with pages or
    // power-of-two chunks. A chunk placed 4096 bytes off would be shifted by 80 within the pattern
    // and fail the comparison.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = char(i * 131 % 251);
    PortedFile f(path, GENERIC_READ | GENERIC_WRITE);
    OVERLAPPED overlapped = at_offset(0);
    EXPECT_FALSE(WriteFile(f.file.get(), big.data(), DWORD(big.size()), nullptr, &overlapped));
    auto entries = collect(f.port.get(), 1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].dwNumberOfBytesTransferred, big.size());
    // The buffer is 100 bytes longer than the file, so the read must stop at the end of the file
    // and report the file's size, not the buffer's.
    std::string back(big.size() + 100, '\0');
    BOOL at_once = FALSE;
    const OVERLAPPED_ENTRY entry =
        read_to_packet(f, back.data(), DWORD(back.size()), overlapped, &at_once);
    EXPECT_EQ(entry.dwNumberOfBytesTransferred, big.size());
    back.resize(big.size());
    EXPECT_TRUE(back == big);
}

// The first page is in the page cache and the rest is not: the inline read
// takes what is cached and the pool must continue from there, not restart.
TEST(PlatformPartlyCached, ReadContinuesAfterTheCachedPart) {
    TempDir dir;
    const std::string path = dir.file("f");
    std::string data(64 * 1024, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = char(i * 37 % 251);
    write_file(path, data);
    // The order matters: POSIX_FADV_DONTNEED does not drop dirty pages, so the data is synced
    // first, then evicted, and then the first page alone is read back into the cache.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ::fsync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    char first[4096];
    ASSERT_EQ(::pread(fd, first, sizeof first, 0), ssize_t(sizeof first));
    ::close(fd);

    PortedFile f(path, GENERIC_READ);
    std::string back(data.size(), '\0');
    OVERLAPPED overlapped = at_offset(0);
    BOOL at_once = FALSE;
    const OVERLAPPED_ENTRY entry =
        read_to_packet(f, back.data(), DWORD(back.size()), overlapped, &at_once);
    EXPECT_EQ(entry.dwNumberOfBytesTransferred, data.size());
    EXPECT_TRUE(back == data);
    // A read that finished at once never reached the pool. Its data was still checked above, but
    // the test is marked skipped because the continuation did not run.
    if (at_once)
        GTEST_SKIP() << "the kernel had read the whole file ahead; the continuation was not used";
}

TEST(PlatformStreams, PipesIgnoreOffsetsAndReportTheirEnd) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    HANDLE reader = nullptr;
    // The duplicate is a handle of its own, so the original descriptor can be closed straight away
    // and Handle owns the copy.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(),
                                reinterpret_cast<HANDLE>(_get_osfhandle(ends[0])),
                                GetCurrentProcess(), &reader, 0, FALSE, DUPLICATE_SAME_ACCESS));
    ::close(ends[0]);
    Handle file(reader);
    // Given a file and no existing port, the call creates the port and associates the file in one
    // step.
    Handle port(CreateIoCompletionPort(file.get(), nullptr, file_key, 0));
    ASSERT_EQ(::write(ends[1], "hello", 5), 5);
    char buffer[16];
    // A pipe has no positions, so offset 1000 must have no effect: the read still returns "hello"
    // from the start of the data.
    OVERLAPPED overlapped = at_offset(1000);
    EXPECT_FALSE(ReadFile(file.get(), buffer, 16, nullptr, &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    auto entries = collect(port.get(), 1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(std::string(buffer, entries[0].dwNumberOfBytesTransferred), "hello");
    ::close(ends[1]);
    // Closing the last write end is what ends the stream. The end arrives in a packet, after a
    // pending read, and not as a failure at once.
    EXPECT_FALSE(ReadFile(file.get(), buffer, 16, nullptr, &overlapped));
    entries = collect(port.get(), 1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entry_errno(entries[0]), quorvelin::platform::end_of_file_status);
}

}  // namespace
