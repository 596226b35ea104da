// Shared helpers of the platform layer's tests: a temporary folder with real
// files, UTF-16 paths, and handles that close themselves.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/last_errno.h"
#include "platform/text_encoding.h"
#include "platform/win32.h"

namespace platform_test {

// Gives tests real files, ports and requests, and cleans up after them. Paths are UTF-8 strings
// throughout and become UTF-16 here, just before CreateFileW; text that cannot be converted throws
// from value(). A test usually makes a TempDir, fills a file in it, opens it as a Handle, starts
// requests built by at_offset and takes their packets with collect. Declaring the TempDir before
// the Handles makes them close before the folder is removed.
inline std::u16string wide(const std::string &text) {
    return quorvelin::platform::utf8_to_utf16(text).value();
}

// Owns a new, uniquely named folder and removes it with all its contents. The root chooses the
// file system, such as /dev/shm for tmpfs.
class TempDir {
public:
    explicit TempDir(const char *root = "/tmp") {
        std::string pattern = std::string(root) + "/quorvelin-platform-XXXXXX";
        // mkdtemp writes the final name over the X's in place, so it needs a writable copy, which
        // is the real path only after this call.
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    // FTW_DEPTH visits contents before their folder, as remove takes only empty folders; FTW_PHYS
    // removes a symbolic link itself and does not follow it. The walk stops at the first entry
    // that cannot be removed.
    ~TempDir() {
        ::nftw(
            path_.c_str(),
            [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    // Only joins the names; nothing is created.
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Replaces any earlier content. A short write counts as a failure, and empty content leaves an
// empty file.
inline void write_file(const std::string &path, const std::string &content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, content.data(), content.size()) !=
                      static_cast<ssize_t>(content.size()))
        throw std::runtime_error("cannot write " + path);
    ::close(fd);
}

inline std::string read_file(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot read " + path);
    std::string content;
    char chunk[65536];
    // Appends by length, so zero bytes in the file are kept.
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
        content.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);
    return content;
}

inline bool exists(const std::string &path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// Closes its handle (file or port) when the test leaves the scope.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() { reset(); }
    Handle(Handle &&other) noexcept : handle_(other.release()) {}
    Handle &operator=(Handle &&other) noexcept {
        // The source is emptied before the old handle is closed, so moving a Handle onto itself
        // keeps it open.
        reset(other.release());
        return *this;
    }

    HANDLE get() const { return handle_; }
    // Both values mean failure: CreateFileW returns INVALID_HANDLE_VALUE, CreateIoCompletionPort
    // returns null.
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    // The caller takes over the closing.
    HANDLE release() {
        HANDLE h = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return h;
    }
    void reset(HANDLE handle = INVALID_HANDLE_VALUE) {
        if (valid())
            CloseHandle(handle_);
        handle_ = handle;
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Sharing for both reading and writing lets a test hold several handles on one file. A failed open
// does not throw; it gives a Handle that is not valid.
inline Handle open_file(const std::string &path, DWORD access, DWORD disposition,
                        DWORD flags = FILE_FLAG_OVERLAPPED) {
    const std::u16string name = wide(path);
    return Handle(CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              disposition, flags, nullptr));
}

// Splits the offset into 32-bit halves: 0x100000005 gives Offset 5 and OffsetHigh 1. The caller's
// copy must not move once a request uses it, since packets carry its address.
inline OVERLAPPED at_offset(std::uint64_t offset) {
    OVERLAPPED overlapped{};
    overlapped.Offset = static_cast<DWORD>(offset);
    overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return overlapped;
}

// (st_dev, st_ino) as the fault hook identifies a file.
inline std::pair<std::uint64_t, std::uint64_t> identity(const std::string &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        throw std::runtime_error("cannot stat " + path);
    return {st.st_dev, st.st_ino};
}

// Waits for exactly `count` packets; a generous limit turns a hang into a failure.
inline std::vector<OVERLAPPED_ENTRY> collect(HANDLE port, std::size_t count,
                                             std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::vector<OVERLAPPED_ENTRY> entries(count);
    std::size_t have = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (have < count && std::chrono::steady_clock::now() < deadline) {
        ULONG removed = 0;
        // Asks only for what is still lacking, so further packets stay in the port. Waits of 100
        // ms let the loop look at the deadline.
        if (GetQueuedCompletionStatusEx(port, entries.data() + have,
                                        static_cast<ULONG>(count - have), &removed, 100, FALSE))
            have += removed;
    }
    // Shorter than count after a time-out, so callers check the size before they index.
    entries.resize(have);
    return entries;
}

// True when no packet is queued right now.
inline bool port_is_empty(HANDLE port) {
    // A packet that is found is removed and lost, so this belongs after the last packet a test
    // wants. An error other than a time-out gives false.
    OVERLAPPED_ENTRY entry{};
    ULONG removed = 0;
    return !GetQueuedCompletionStatusEx(port, &entry, 1, &removed, 0, FALSE) &&
           GetLastError() == WAIT_TIMEOUT;
}

// Polls condition until it holds or a generous limit passes.
template <typename Condition>
bool eventually(Condition condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so it runs at least once, even with a limit of
    // zero.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The errno a packet reports: 0 for success, end_of_file_status for end of file.
inline int entry_errno(const OVERLAPPED_ENTRY &entry) {
    return quorvelin::platform::request_errno(entry.Internal);
}

}  // namespace platform_test
