// Handles and C runtime descriptors: lending and duplicating.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/handle_descriptor.h"
#include "test_platform_support.h"

using namespace platform_test;

namespace {

// Checks both directions between handles and descriptor numbers: a handle lent for a caller's
// descriptor, a duplicate made from a handle, and descriptors obtained from a handle. The common
// thread is ownership: a lent handle leaves closing to the caller, while duplicates and new
// descriptors are closed on their own and leave their source open. The tests work on small
// temporary files and look at the raw number with fcntl, fstat, lseek or pread to see what a
// handle call really did.
HANDLE lent(int fd) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

TEST(PlatformDescriptors, InvalidDescriptorGivesInvalidHandleValue) {
    const int unused = 1 << 20;  // beyond any descriptor this test process opens
    const int invalid[] = {-1, -5, unused};
    for (int fd : invalid) {
        // Cleared on each pass so that the error left by the previous descriptor cannot satisfy
        // the check.
        SetLastError(0);
        EXPECT_EQ(_get_osfhandle(fd), -1) << fd;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

TEST(PlatformDescriptors, LentHandleIsStableAndFollowsAReusedNumber) {
    TempDir dir;
    write_file(dir.file("a"), "a");
    write_file(dir.file("b"), "b");
    const int fd = ::open(dir.file("a").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const HANDLE first = lent(fd);
    EXPECT_EQ(lent(fd), first);  // no new wrapper per call

    HANDLE copy = nullptr;
    // The descriptor is read-only here, so asking for write access is refused; the same request
    // succeeds further down, once the number belongs to a file opened for both.
    EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), first, GetCurrentProcess(), &copy,
                                 GENERIC_READ | GENERIC_WRITE, FALSE, 0));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // The caller closes the descriptor and the number comes back on another file.
    ::close(fd);
    // POSIX open returns the lowest free number, so the one just closed comes back. The assertion
    // below matters: with another number the rest would not test reuse.
    const int again = ::open(dir.file("b").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(again, fd);
    const HANDLE second = lent(again);
    EXPECT_EQ(second, first);
    // The handle value is unchanged, so this passes only if access is judged by what the
    // descriptor is now, not by what it was when first lent.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), second, GetCurrentProcess(), &copy,
                                GENERIC_READ | GENERIC_WRITE, FALSE, 0));
    Handle owned(copy);
    struct stat copied, named;
    // The duplicate's descriptor may have a different number, so the files are compared by inode.
    // Both files still exist, which keeps their inodes distinct.
    ASSERT_EQ(::fstat(quorvelin::platform::handle_descriptor(owned.get()), &copied), 0);
    ASSERT_EQ(::stat(dir.file("b").c_str(), &named), 0);
    EXPECT_EQ(copied.st_ino, named.st_ino);
    ::close(again);
}

TEST(PlatformDescriptors, LentHandleCannotBeClosedThroughTheHandle) {
    TempDir dir;
    write_file(dir.file("a"), "a");
    const int fd = ::open(dir.file("a").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_FALSE(CloseHandle(lent(fd)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(::fcntl(fd, F_GETFD) >= 0, true);  // still the caller's
    // Success here shows that the refused CloseHandle left the number open; the second close fails
    // because the first really released it.
    EXPECT_EQ(_close(fd), 0);
    EXPECT_EQ(_close(fd), -1);
}

TEST(PlatformDescriptors, DuplicateIsNeverWiderThanItsSource) {
    TempDir dir;
    write_file(dir.file("f"), "0123456789");
    const int fd = ::open(dir.file("f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const HANDLE self = GetCurrentProcess();
    // The source is read-only throughout. Asking for nothing or for read stays within it, and
    // DUPLICATE_SAME_ACCESS makes the requested access irrelevant, so even GENERIC_WRITE is
    // accepted in the last case.
    const struct {
        const char *name;
        DWORD access;
        DWORD options;
        bool allowed;
    } cases[] = {
        {"read_write", GENERIC_READ | GENERIC_WRITE, 0, false},
        {"write", GENERIC_WRITE, 0, false},
        {"read", GENERIC_READ, 0, true},
        {"none", 0, 0, true},
        {"same_access", 0, DUPLICATE_SAME_ACCESS, true},
        {"same_access_ignores_desired", GENERIC_WRITE, DUPLICATE_SAME_ACCESS, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE copy = INVALID_HANDLE_VALUE;
        const BOOL done = DuplicateHandle(self, lent(fd), self, &copy, c.access, FALSE, c.options);
        EXPECT_EQ(done, c.allowed ? TRUE : FALSE);
        if (!c.allowed) {
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        }
        // Takes ownership only of a duplicate that was made, so each pass closes its own copy
        // before the next begins.
        Handle owned(done ? copy : INVALID_HANDLE_VALUE);
    }
    ::close(fd);
}

TEST(PlatformDescriptors, DuplicateSharesTheOpenFileDescription) {
    TempDir dir;
    write_file(dir.file("f"), "0123456789");
    const int fd = ::open(dir.file("f").c_str(), O_RDONLY | O_CLOEXEC);
    HANDLE copy = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), lent(fd), GetCurrentProcess(), &copy, 0,
                                FALSE, DUPLICATE_SAME_ACCESS));
    Handle owned(copy);
    LARGE_INTEGER to{};
    to.QuadPart = 7;
    ASSERT_TRUE(SetFilePointerEx(owned.get(), to, nullptr, FILE_BEGIN));
    // Seeking by 0 from the current position moves nothing and just reports the offset. It reads
    // 7, set through the duplicate, because both descriptors share one file offset.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 7);
    ::close(fd);
    // The duplicate keeps the file open after the caller's descriptor is gone.
    LARGE_INTEGER size{};
    EXPECT_TRUE(GetFileSizeEx(owned.get(), &size));
    EXPECT_EQ(size.QuadPart, 10);
}

TEST(PlatformDescriptors, DuplicateRefusesOtherProcessesAndBadArguments) {
    TempDir dir;
    Handle h = open_file(dir.file("f"), GENERIC_READ, CREATE_NEW);
    HANDLE copy = nullptr;
    // An arbitrary value that is not the current process's handle; the call is expected to refuse
    // it as a source process even though the file handle itself is valid.
    const HANDLE other_process = reinterpret_cast<HANDLE>(std::intptr_t{1234});
    EXPECT_FALSE(DuplicateHandle(other_process, h.get(), GetCurrentProcess(), &copy, 0, FALSE,
                                 DUPLICATE_SAME_ACCESS));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), h.get(), GetCurrentProcess(), nullptr, 0,
                                 FALSE, DUPLICATE_SAME_ACCESS));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(PlatformDescriptors, OpenOsfhandleGivesANewDescriptorEachTime) {
    TempDir dir;
    write_file(dir.file("f"), "0123456789");
    Handle h = open_file(dir.file("f"), GENERIC_READ, OPEN_EXISTING);
    const auto raw = reinterpret_cast<std::intptr_t>(h.get());
    const int first = _open_osfhandle(raw, 0);
    const int second = _open_osfhandle(raw, 0);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_NE(first, second);
    // The new descriptor must not leak into a program started with exec.
    EXPECT_NE(::fcntl(first, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(_close(first), 0);
    EXPECT_EQ(_close(second), 0);
    // Closing them left the handle's own descriptor open.
    LARGE_INTEGER size{};
    EXPECT_TRUE(GetFileSizeEx(h.get(), &size));
    EXPECT_EQ(size.QuadPart, 10);
    // -1 is INVALID_HANDLE_VALUE seen as an integer.
    EXPECT_EQ(_open_osfhandle(-1, 0), -1);
}

// The handle's own descriptor: the same number each time, closed with the handle.
TEST(PlatformDescriptors, HandleDescriptorIsTheHandlesOwn) {
    using quorvelin::platform::handle_descriptor;
    TempDir dir;
    write_file(dir.file("f"), "0123456789");
    Handle h = open_file(dir.file("f"), GENERIC_READ, OPEN_EXISTING);
    const int fd = handle_descriptor(h.get());
    ASSERT_GE(fd, 0);
    // Unlike _open_osfhandle, asking again creates nothing, so the caller must not close this
    // number: it belongs to the handle.
    EXPECT_EQ(handle_descriptor(h.get()), fd);
    char buffer[4] = {};
    // Four bytes from offset 6 of the ten are "6789"; pread leaves the shared file offset alone.
    EXPECT_EQ(::pread(fd, buffer, 4, 6), 4);
    EXPECT_EQ(std::string(buffer, 4), "6789");
    h.reset();
    // Nothing may open a file between the reset and this check, or the freed number could be taken
    // again and look open.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);

    Handle port(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0));
    // The port is a live handle but not a file, so it is refused just like the invalid and null
    // values.
    for (HANDLE other : {port.get(), INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr)}) {
        SetLastError(0);
        EXPECT_EQ(handle_descriptor(other), -1);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

}  // namespace
