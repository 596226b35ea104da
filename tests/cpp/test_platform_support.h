// Shared helpers of the platform layer's tests: a temporary folder with real
// files, UTF-16 paths, and handles that close themselves.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "platform/text_encoding.h"
#include "platform/win32.h"

namespace platform_test {

inline std::u16string wide(const std::string &text) {
    return utf8_to_utf16(text).value();
}

class TempDir {
public:
    explicit TempDir(const char *root = "/tmp") {
        std::string pattern = std::string(root) + "/quorvelin-platform-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        ::nftw(
            path_.c_str(),
            [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    std::string file(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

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
        reset(other.release());
        return *this;
    }

    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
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

inline Handle open_file(const std::string &path, DWORD access, DWORD disposition,
                        DWORD flags = FILE_FLAG_OVERLAPPED) {
    const std::u16string name = wide(path);
    return Handle(CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              disposition, flags, nullptr));
}

}  // namespace platform_test
