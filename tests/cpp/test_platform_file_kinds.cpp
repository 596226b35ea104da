// The kinds of file CreateFileW opens and the engine takes from a caller:
// regular files and block devices. FIFOs, sockets and character devices are
// refused at once, a FIFO's open never waiting for its other end. (Folders:
// PlatformCreateFile.FolderOpensOnlyWithBackupSemantics.)
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "platform/descriptor_adoption.h"
#include "platform/file_kind.h"
#include "platform/handle_descriptor.h"
#include "platform/test_hooks.h"
#include "test_platform_support.h"

using namespace platform_test;
using quorvelin::platform::duplicate_descriptor;
using quorvelin::platform::FileFacts;
using quorvelin::platform::unserved_kind_errno;

namespace {

constexpr DWORD read_write = GENERIC_READ | GENERIC_WRITE;

// A listening Unix socket bound to a path of the folder.
class BoundSocket {
public:
    // Binding creates the socket's entry in the folder, which gives the tests a path to open. A
    // failure throws, so a constructed object is always bound and listening.
    explicit BoundSocket(const std::string &path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copying at most one byte less than the array holds keeps the zero at its end, as the
        // address was zeroed above.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(fd_, 1) != 0)
            throw std::runtime_error("cannot bind " + path);
    }
    ~BoundSocket() { ::close(fd_); }
    // A copy would close the same descriptor a second time, perhaps after the number had gone to
    // another file.
    BoundSocket(const BoundSocket &) = delete;
    BoundSocket &operator=(const BoundSocket &) = delete;

private:
    int fd_;
};

TEST(PlatformFileKinds, CreateFileRefusesWhatHasNoFilePositions) {
    TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    BoundSocket socket(dir.file("socket"));
    // Access and disposition vary to show that neither affects the refusal: even an open with no
    // access rights, or one that would create or truncate, fails in the same way.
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
        // This is the code that ESPIPE translates to, so all these kinds are reported as files
        // that cannot seek.
        EXPECT_EQ(GetLastError(), ERROR_SEEK_ON_DEVICE);
    }
}

// The non-blocking open is undone: the handle's descriptor blocks as any other.
TEST(PlatformFileKinds, ServedFilesOpenWithBlockingDescriptors) {
    TempDir dir;
    write_file(dir.file("f"), "0123456789");
    // The second path is a file whose content the kernel produces when it is read. It counts as a
    // regular file, so it must open like one on disk.
    for (const std::string &path : {dir.file("f"), std::string("/proc/self/status")}) {
        SCOPED_TRACE(path);
        Handle h = open_file(path, GENERIC_READ, OPEN_EXISTING);
        ASSERT_TRUE(h.valid());
        const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(h.get()), 0);
        ASSERT_GE(fd, 0);
        // O_NONBLOCK is a status flag of the open file, which duplicated descriptors share, so
        // F_GETFL shows it through any of them.
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        _close(fd);
    }
}

// The descriptor of this process that names `path`, found without asking the
// handle (which would make it blocking); -1 when there is none.
int descriptor_naming(const std::string &path) {
    DIR *listing = ::opendir("/proc/self/fd");
    int found = -1;
    for (const dirent *entry = ::readdir(listing); entry != nullptr && found < 0;
         entry = ::readdir(listing)) {
        char target[PATH_MAX];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
        if (length > 0 && std::string(target, static_cast<std::size_t>(length)) == path)
            found = std::atoi(entry->d_name);
    }
    ::closedir(listing);
    return found;
}

// Whoever can see the descriptor, or a transfer that may wait on it, finds it
// blocking, whichever of them comes first.
TEST(PlatformFileKinds, OpenedDescriptorBlocksOnceSeenOrWaitedOn) {
    TempDir dir;
    const std::string path = dir.file("f");
    write_file(path, "0123456789");
    char buffer[4];
    // Creates a port and associates the file in one call, then insists that the request goes
    // pending. The packet is collected before returning because the OVERLAPPED lives in this frame
    // and must outlast the request.
    const auto wait_for = [](HANDLE file, const std::function<BOOL(HANDLE, OVERLAPPED *)> &issue) {
        Handle port(CreateIoCompletionPort(file, nullptr, 1, 0));
        OVERLAPPED overlapped = at_offset(0);
        EXPECT_FALSE(issue(file, &overlapped));
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
        EXPECT_EQ(collect(port.get(), 1).size(), 1u);
    };
    // Each route gets a freshly opened handle below. With a shared one, the first route would make
    // the descriptor blocking and the rest would prove nothing.
    const struct {
        const char *name;
        std::function<void(HANDLE)> use;
    } routes[] = {
        {"handle_descriptor", [](HANDLE file) {
             EXPECT_GE(quorvelin::platform::handle_descriptor(file), 0);
         }},
        {"duplicate_handle", [](HANDLE file) {
             HANDLE copy = INVALID_HANDLE_VALUE;
             ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), file, GetCurrentProcess(), &copy, 0,
                                         FALSE, DUPLICATE_SAME_ACCESS));
             CloseHandle(copy);
         }},
        {"read_that_waits", [&](HANDLE file) {
             const auto id = identity(path);
             // Without the armed fault the read might finish at once and never wait, and the route
             // would not test what its name says.
             ASSERT_EQ(quorvelin_fault_arm(id.first, id.second, 1, 6, 0, 1), 0);  // a miss
             wait_for(file, [&](HANDLE f, OVERLAPPED *o) {
                 return ReadFile(f, buffer, sizeof buffer, nullptr, o);
             });
         }},
        {"write", [&](HANDLE file) {
             // With a port, a write goes pending without any fault being armed, unlike the read
             // above.
             wait_for(file, [&](HANDLE f, OVERLAPPED *o) {
                 return WriteFile(f, "abcd", 4, nullptr, o);
             });
         }},
        {"write_without_port", [](HANDLE file) {
             OVERLAPPED overlapped = at_offset(0);
             // Without a port the same write is carried out within the call and returns TRUE, so
             // there is no packet to collect.
             EXPECT_TRUE(WriteFile(file, "abcd", 4, nullptr, &overlapped));
         }},
    };
    for (const auto &route : routes) {
        SCOPED_TRACE(route.name);
        Handle h = open_file(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
        ASSERT_TRUE(h.valid());
        route.use(h.get());
        const int fd = descriptor_naming(path);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        // A fault that a route armed but did not use up would otherwise strike the next route's
        // request.
        quorvelin_fault_clear();
    }
}

TEST(PlatformFileKinds, CallersDescriptorsAreToldByKind) {
    TempDir dir;
    write_file(dir.file("f"), "x");
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    const int regular = ::open(dir.file("f").c_str(), O_RDONLY | O_CLOEXEC);
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC);
    const int null_device = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // A folder is refused with EISDIR, so a caller can tell it from the pipes, sockets and
    // character devices, which all give ESPIPE.
    const struct {
        const char *name;
        int fd;
        int refused;  // the errno that refuses the kind, 0 for a served one
    } cases[] = {
        {"regular", regular, 0},
        {"pipe", pipe_ends[0], ESPIPE},
        {"socket", sockets[0], ESPIPE},
        {"character_device", null_device, ESPIPE},
        {"folder", folder, EISDIR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FileFacts facts;
        // Duplication succeeds for every kind here and only fills in the facts. The refusal is a
        // separate step on the mode, which the caller has to take.
        Handle copy(duplicate_descriptor(c.fd, &facts));
        ASSERT_TRUE(copy.valid());
        EXPECT_EQ(unserved_kind_errno(facts.mode), c.refused);
    }
    // Clearing the code first shows that the error read below was set by the failing duplication.
    SetLastError(ERROR_SUCCESS);
    FileFacts facts;
    EXPECT_EQ(duplicate_descriptor(-1, &facts), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    for (int fd : {pipe_ends[0], pipe_ends[1], sockets[0], sockets[1], regular, folder, null_device})
        ::close(fd);
}

}  // namespace
