// The kinds of file CreateFileW opens and check_served_file_kind accepts:
// regular files and block devices. FIFOs, sockets and character devices are
// refused at once, a FIFO's open never waiting for its other end. (Folders:
// PlatformCreateFile.FolderOpensOnlyWithBackupSemantics.)
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/error_tables.h"
#include "platform/file_kind.h"
#include "test_platform_support.h"

using namespace platform_test;
using quorvelin::platform::check_served_file_kind;

namespace {

constexpr DWORD read_write = GENERIC_READ | GENERIC_WRITE;

// A listening Unix socket bound to a path of the folder.
class BoundSocket {
public:
    explicit BoundSocket(const std::string &path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(fd_, 1) != 0)
            throw std::runtime_error("cannot bind " + path);
    }
    ~BoundSocket() { ::close(fd_); }
    BoundSocket(const BoundSocket &) = delete;
    BoundSocket &operator=(const BoundSocket &) = delete;

private:
    int fd_;
};

TEST(PlatformFileKinds, CreateFileRefusesWhatHasNoFilePositions) {
    TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    BoundSocket socket(dir.file("socket"));
    const struct {
        std::string path;
        DWORD access;
        DWORD disposition;
    } cases[] = {
        // Nobody holds the FIFO's other end: a blocking open would wait for ever.
        {dir.file("fifo"), GENERIC_READ, OPEN_EXISTING},
        {dir.file("fifo"), GENERIC_WRITE, OPEN_EXISTING},
        {dir.file("fifo"), read_write, OPEN_ALWAYS},
        {dir.file("fifo"), 0, OPEN_EXISTING},
        {dir.file("socket"), GENERIC_READ, OPEN_EXISTING},
        {dir.file("socket"), GENERIC_WRITE, CREATE_ALWAYS},
        {"/dev/null", GENERIC_WRITE, OPEN_EXISTING},
        {"/dev/zero", read_write, TRUNCATE_EXISTING},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path + " access " + std::to_string(c.access));
        Handle h = open_file(c.path, c.access, c.disposition);
        EXPECT_FALSE(h.valid());
        EXPECT_EQ(GetLastError(), ERROR_SEEK_ON_DEVICE);
    }
}

// The non-blocking open is undone: the handle's descriptor blocks as any other.
TEST(PlatformFileKinds, ServedFilesOpenWithBlockingDescriptors) {
    TempDir dir;
    write_file(dir.file("f"), "0123456789");
    for (const std::string &path : {dir.file("f"), std::string("/proc/self/status")}) {
        SCOPED_TRACE(path);
        Handle h = open_file(path, GENERIC_READ, OPEN_EXISTING);
        ASSERT_TRUE(h.valid());
        EXPECT_TRUE(check_served_file_kind(h.get()));
        const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(h.get()), 0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        _close(fd);
    }
}

TEST(PlatformFileKinds, LentDescriptorsAreCheckedByKind) {
    TempDir dir;
    write_file(dir.file("f"), "x");
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    const int regular = ::open(dir.file("f").c_str(), O_RDONLY | O_CLOEXEC);
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC);
    const int null_device = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const struct {
        const char *name;
        int fd;
        BOOL served;
        DWORD error;
    } cases[] = {
        {"regular", regular, TRUE, ERROR_SUCCESS},
        {"pipe", pipe_ends[0], FALSE, ERROR_SEEK_ON_DEVICE},
        {"socket", sockets[0], FALSE, ERROR_SEEK_ON_DEVICE},
        {"character_device", null_device, FALSE, ERROR_SEEK_ON_DEVICE},
        {"folder", folder, FALSE, quorvelin::platform::win32_error_from_errno(EISDIR)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(check_served_file_kind(reinterpret_cast<HANDLE>(_get_osfhandle(c.fd))), c.served);
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_FALSE(check_served_file_kind(INVALID_HANDLE_VALUE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    for (int fd : {pipe_ends[0], pipe_ends[1], sockets[0], sockets[1], regular, folder, null_device})
        ::close(fd);
}

}  // namespace
