// Handles that own a caller's descriptor, and closing a file's descriptor on a
// pool thread with a packet that comes only once the descriptor is closed.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "platform/descriptor_adoption.h"
#include "platform/file_requests.h"
#include "platform/handle_descriptor.h"
#include "platform/last_errno.h"
#include "platform/test_hooks.h"
#include "test_platform_support.h"

using namespace platform_test;
using quorvelin::platform::adopt_descriptor;
using quorvelin::platform::close_file_overlapped;
using quorvelin::platform::flush_file_overlapped;
using quorvelin::platform::handle_access;
using quorvelin::platform::handle_descriptor;
using quorvelin::platform::last_errno;
using quorvelin::platform::set_file_size_overlapped;

namespace {

constexpr ULONG_PTR file_key = 9;
constexpr unsigned reads = 1;
constexpr unsigned stall = 4, hang = 5;
const std::string ten = "0123456789";

bool descriptor_open(int fd) {
    return ::fcntl(fd, F_GETFD) >= 0;
}

bool descriptor_closed(int fd) {
    errno = 0;
    return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

HANDLE new_port() {
    return CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
}

// A caller's descriptor adopted by a handle, optionally associated with a port.
struct AdoptedFile {
    int fd;
    Handle file;
    Handle port;

    explicit AdoptedFile(int descriptor, bool associate = true)
        : fd(descriptor), file(adopt_descriptor(descriptor)), port(new_port()) {
        if (!file.valid())
            throw std::runtime_error("cannot adopt descriptor " + std::to_string(descriptor));
        if (associate && CreateIoCompletionPort(file.get(), port.get(), file_key, 0) == nullptr)
            throw std::runtime_error("cannot associate descriptor " + std::to_string(descriptor));
    }
};

class PlatformDescriptorClose : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.file("f");
    void SetUp() override { write_file(path, ten); }
    void TearDown() override { quorvelin_fault_clear(); }

    int open_descriptor(int flags) const {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
        if (fd < 0)
            throw std::runtime_error("cannot open " + path);
        return fd;
    }

    int arm(unsigned kind) const {
        const auto id = identity(path);
        return quorvelin_fault_arm(id.first, id.second, reads, kind, 0, 1);
    }
};

bool held_becomes(unsigned count) {
    return eventually([&] { return quorvelin_fault_held() == count; });
}

TEST_F(PlatformDescriptorClose, AdoptedHandleHasTheDescriptorsOwnAccessAndClosesIt) {
    const struct {
        const char *name;
        int flags;
        DWORD access;
    } cases[] = {
        {"read_only", O_RDONLY, GENERIC_READ},
        {"write_only", O_WRONLY, GENERIC_WRITE},
        {"read_write", O_RDWR, GENERIC_READ | GENERIC_WRITE},
        {"append", O_WRONLY | O_APPEND, GENERIC_WRITE},
        {"path_only", O_PATH, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = open_descriptor(c.flags);
        Handle h(adopt_descriptor(fd));
        ASSERT_TRUE(h.valid());
        EXPECT_EQ(handle_access(h.get()), c.access);
        EXPECT_EQ(handle_descriptor(h.get()), fd);  // the same descriptor, not a reopened one
        EXPECT_TRUE(descriptor_open(fd));
        h.reset();
        EXPECT_TRUE(descriptor_closed(fd));
    }
}

TEST_F(PlatformDescriptorClose, HandleAccessIsZeroForAnythingButAFile) {
    Handle port(new_port());
    for (HANDLE other : {port.get(), INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr)})
        EXPECT_EQ(handle_access(other), 0u);
}

TEST_F(PlatformDescriptorClose, InvalidDescriptorIsRefusedAndStaysFree) {
    const int closed = open_descriptor(O_RDONLY);
    ::close(closed);
    const int invalid[] = {-1, closed, 1 << 20};
    for (int fd : invalid) {
        SCOPED_TRACE(fd);
        SetLastError(0);
        EXPECT_EQ(adopt_descriptor(fd), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(last_errno(), EBADF);
    }
    // Nothing was made of the closed number: the next open takes it.
    const int again = open_descriptor(O_RDONLY);
    EXPECT_EQ(again, closed);
    ::close(again);
}

// The handle refuses what the descriptor was not opened for, at once and
// without a packet, and carries what it was opened for through the port.
TEST_F(PlatformDescriptorClose, AdoptedHandleRefusesTransfersItsDescriptorWasNotOpenedFor) {
    const struct {
        const char *name;
        int flags;
        bool reads;
    } cases[] = {{"read_only", O_RDONLY, true}, {"write_only", O_WRONLY, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AdoptedFile f(open_descriptor(c.flags));
        char buffer[4] = {'a', 'b', 'c', 'd'};
        OVERLAPPED refused = at_offset(2);
        const BOOL done = c.reads ? WriteFile(f.file.get(), buffer, 4, nullptr, &refused)
                                  : ReadFile(f.file.get(), buffer, 4, nullptr, &refused);
        EXPECT_FALSE(done);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_EQ(last_errno(), EBADF);
        if (c.reads) {
            OVERLAPPED other{};
            EXPECT_FALSE(flush_file_overlapped(f.file.get(), &other));
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
            EXPECT_FALSE(set_file_size_overlapped(f.file.get(), 1, &other));
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        }
        EXPECT_TRUE(port_is_empty(f.port.get()));
        EXPECT_EQ(read_file(path), ten);

        OVERLAPPED allowed = at_offset(2);
        if (c.reads)
            ReadFile(f.file.get(), buffer, 4, nullptr, &allowed);
        else
            WriteFile(f.file.get(), buffer, 4, nullptr, &allowed);
        const auto entries = collect(f.port.get(), 1);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].lpOverlapped, &allowed);
        EXPECT_EQ(entry_errno(entries[0]), 0);
        EXPECT_EQ(entries[0].dwNumberOfBytesTransferred, 4u);
        EXPECT_EQ(c.reads ? std::string(buffer, 4) : read_file(path),
                  c.reads ? "2345" : "01abcd6789");
    }
}

// The file carried requests before; once they have reported, the close is the
// only holder, and its packet finds the descriptor number closed.
TEST_F(PlatformDescriptorClose, ClosePacketArrivesOnceTheDescriptorIsClosed) {
    AdoptedFile f(open_descriptor(O_RDWR));
    OVERLAPPED writing = at_offset(10);
    EXPECT_FALSE(WriteFile(f.file.get(), "ab", 2, nullptr, &writing));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_EQ(collect(f.port.get(), 1).size(), 1u);

    OVERLAPPED closing{};
    EXPECT_FALSE(close_file_overlapped(f.file.release(), &closing));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    const auto entries = collect(f.port.get(), 1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].lpOverlapped, &closing);
    EXPECT_EQ(entries[0].lpCompletionKey, file_key);
    EXPECT_EQ(entry_errno(entries[0]), 0);
    EXPECT_EQ(entries[0].dwNumberOfBytesTransferred, 0u);
    EXPECT_EQ(static_cast<std::uint32_t>(closing.Internal), 0u);
    EXPECT_TRUE(descriptor_closed(f.fd));
    EXPECT_TRUE(port_is_empty(f.port.get()));
    EXPECT_EQ(read_file(path), ten + "ab");
}

// close(2)'s error reaches the packet. Here the caller closed the descriptor
// behind the handle's back (its own bug), so the close finds EBADF.
TEST_F(PlatformDescriptorClose, ClosePacketCarriesTheErrorCloseFailedWith) {
    AdoptedFile f(open_descriptor(O_RDONLY));
    ::close(f.fd);
    OVERLAPPED closing{};
    EXPECT_FALSE(close_file_overlapped(f.file.release(), &closing));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    const auto entries = collect(f.port.get(), 1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].lpOverlapped, &closing);
    EXPECT_EQ(entry_errno(entries[0]), EBADF);
}

// A TCP connection over loopback whose sender holds data the receiver has not
// taken: closing the sender with a linger waits until the receiver reads it all,
// which makes a close that blocks the calling thread visible.
class LingeringConnection {
public:
    LingeringConnection() {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        const int small = 4096;
        sender_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0 || sender_ < 0 ||
            ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small) != 0 ||
            ::setsockopt(sender_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small) != 0 ||
            ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
            ::connect(sender_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot connect over loopback");
        receiver_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        // The limit only turns a close that never ends into a failure.
        const linger lingering{1, 10};
        const timeval receive_limit{60, 0};
        if (receiver_ < 0 ||
            ::setsockopt(sender_, SOL_SOCKET, SO_LINGER, &lingering, sizeof lingering) != 0 ||
            ::setsockopt(receiver_, SOL_SOCKET, SO_RCVTIMEO, &receive_limit,
                         sizeof receive_limit) != 0 ||
            ::fcntl(sender_, F_SETFL, O_NONBLOCK) != 0)
            throw std::runtime_error("cannot set the connection up");
        const std::string chunk(4096, 'x');
        for (ssize_t n; (n = ::write(sender_, chunk.data(), chunk.size())) > 0;)
            sent_ += static_cast<std::size_t>(n);
        if (errno != EAGAIN)
            throw std::runtime_error("cannot fill the connection");
    }
    ~LingeringConnection() { ::close(receiver_); }
    LingeringConnection(const LingeringConnection &) = delete;
    LingeringConnection &operator=(const LingeringConnection &) = delete;

    int sender() const { return sender_; }
    std::size_t sent() const { return sent_; }

    // Everything the sender wrote, up to the end its close sends.
    std::size_t drain() const {
        std::size_t received = 0;
        char chunk[65536];
        for (ssize_t n; (n = ::read(receiver_, chunk, sizeof chunk)) > 0;)
            received += static_cast<std::size_t>(n);
        return received;
    }

private:
    int sender_ = -1;  // given to the handle under test
    int receiver_ = -1;
    std::size_t sent_ = 0;
};

TEST_F(PlatformDescriptorClose, CloseWaitsForTheDeviceOnAnotherThread) {
    LingeringConnection connection;
    AdoptedFile f(connection.sender());
    OVERLAPPED closing{};
    EXPECT_FALSE(close_file_overlapped(f.file.release(), &closing));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    // The close is still waiting for the receiver: no packet yet.
    OVERLAPPED_ENTRY entry{};
    ULONG removed = 0;
    EXPECT_FALSE(GetQueuedCompletionStatusEx(f.port.get(), &entry, 1, &removed, 200, FALSE));
    EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);

    EXPECT_EQ(connection.drain(), connection.sent());
    const auto entries = collect(f.port.get(), 1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].lpOverlapped, &closing);
    EXPECT_EQ(entry_errno(entries[0]), 0);
}

// A request of the file still running holds the descriptor: the close reports
// success at once and that request, when it finishes, closes the descriptor.
TEST_F(PlatformDescriptorClose, RequestStillRunningClosesTheDescriptorWhenItFinishes) {
    const struct {
        const char *name;
        unsigned kind;
    } cases[] = {{"hung", hang}, {"stalled", stall}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AdoptedFile f(open_descriptor(O_RDONLY));
        ASSERT_EQ(arm(c.kind), 0);
        char buffer[4] = {};
        OVERLAPPED reading = at_offset(2);
        EXPECT_FALSE(ReadFile(f.file.get(), buffer, 4, nullptr, &reading));
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
        ASSERT_TRUE(held_becomes(1));

        const HANDLE handle = f.file.release();
        OVERLAPPED closing{};
        EXPECT_FALSE(close_file_overlapped(handle, &closing));
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
        auto entries = collect(f.port.get(), 1);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].lpOverlapped, &closing);
        EXPECT_EQ(entry_errno(entries[0]), 0);
        EXPECT_TRUE(descriptor_open(f.fd));

        // The handle is closed though its file lives on in the held request.
        OVERLAPPED again{};
        EXPECT_FALSE(close_file_overlapped(handle, &again));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(CloseHandle(handle));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_TRUE(port_is_empty(f.port.get()));
        EXPECT_TRUE(descriptor_open(f.fd));

        quorvelin_fault_release();
        entries = collect(f.port.get(), 1);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].lpOverlapped, &reading);
        EXPECT_EQ(entry_errno(entries[0]), 0);
        EXPECT_EQ(std::string(buffer, 4), "2345");
        EXPECT_TRUE(descriptor_closed(f.fd));
    }
}

// A close that cannot be made still closes the handle; the descriptor goes at
// once when nothing else holds the file, and no packet follows.
TEST_F(PlatformDescriptorClose, InvalidParametersCloseTheHandleAnyway) {
    const struct {
        const char *name;
        bool associate;
        bool with_overlapped;
    } cases[] = {{"no_port", false, true}, {"no_overlapped", true, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AdoptedFile f(open_descriptor(O_RDWR), c.associate);
        OVERLAPPED closing{};
        EXPECT_FALSE(close_file_overlapped(f.file.release(), c.with_overlapped ? &closing : nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_TRUE(descriptor_closed(f.fd));
        EXPECT_TRUE(port_is_empty(f.port.get()));
    }
}

TEST_F(PlatformDescriptorClose, InvalidParametersLeaveTheDescriptorToARequestStillRunning) {
    AdoptedFile f(open_descriptor(O_RDONLY));
    ASSERT_EQ(arm(hang), 0);
    char buffer[4] = {};
    OVERLAPPED reading = at_offset(0);
    EXPECT_FALSE(ReadFile(f.file.get(), buffer, 4, nullptr, &reading));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_TRUE(held_becomes(1));

    const HANDLE handle = f.file.release();
    EXPECT_FALSE(close_file_overlapped(handle, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    LARGE_INTEGER size{};
    EXPECT_FALSE(GetFileSizeEx(handle, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(descriptor_open(f.fd));

    quorvelin_fault_release();
    const auto entries = collect(f.port.get(), 1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].lpOverlapped, &reading);
    EXPECT_TRUE(descriptor_closed(f.fd));
}

// A lent handle's descriptor is the caller's (such a handle cannot be given a
// port): the close is refused and leaves both the descriptor and the handle usable.
TEST_F(PlatformDescriptorClose, LentDescriptorIsNeitherClosedNorGivenUp) {
    const int fd = open_descriptor(O_RDONLY);
    const auto lent = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    OVERLAPPED closing{};
    EXPECT_FALSE(close_file_overlapped(lent, &closing));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(descriptor_open(fd));
    LARGE_INTEGER size{};
    EXPECT_TRUE(GetFileSizeEx(lent, &size));
    EXPECT_EQ(size.QuadPart, 10);
    ::close(fd);
}

TEST_F(PlatformDescriptorClose, CloseOfAnythingButAnOpenFileIsRefusedAndClosesNothing) {
    Handle port(new_port());
    for (HANDLE other : {port.get(), INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr)}) {
        OVERLAPPED closing{};
        EXPECT_FALSE(close_file_overlapped(other, &closing));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    // The port is still open.
    EXPECT_TRUE(PostQueuedCompletionStatus(port.get(), 0, 1, nullptr));
    EXPECT_EQ(collect(port.get(), 1).size(), 1u);
}

}  // namespace
