// GetFinalPathNameByHandleW from /proc/self/fd: only a regular file that can
// still be reached by its path has one. Everything else fails, so that a caller
// falls back to duplicating the handle.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>
#include <string>

#include "platform/error_tables.h"
#include "platform/file_object.h"
#include "platform/text_encoding.h"
#include "platform/win32.h"

namespace quorvelin::platform {
namespace {

constexpr DWORD supported_flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;

std::optional<std::string> link_target(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string target(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
        if (length < 0)
            return std::nullopt;
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

// The path names this very file: not deleted, not renamed over, and inside our
// own mount namespace and root.
bool still_names(const std::string &path, const struct stat &file) {
    struct stat named;
    return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &named) == 0 &&
           named.st_dev == file.st_dev && named.st_ino == file.st_ino;
}

DWORD fail_path(DWORD code) {
    SetLastError(code);
    return 0;
}

// Windows returns the length without the NUL, or the size needed with it.
DWORD copy_out(const std::u16string &path, LPWSTR buffer, DWORD buffer_length) {
    const DWORD length = static_cast<DWORD>(path.size());
    if (buffer == nullptr || buffer_length <= length)
        return length + 1;
    path.copy(buffer, path.size());
    buffer[length] = u'\0';
    return length;
}

// Throws std::bad_alloc, which GetFinalPathNameByHandleW turns into its code.
DWORD final_path(const File &file, LPWSTR buffer, DWORD buffer_length) {
    struct stat st;
    if (::fstat(file.fd(), &st) != 0) {
        fail_with_errno(errno);
        return 0;
    }
    if (!S_ISREG(st.st_mode))
        return fail_path(ERROR_INVALID_FUNCTION);
    const std::optional<std::string> target = link_target(file.fd());
    if (!target || st.st_nlink == 0 || !still_names(*target, st))
        return fail_path(ERROR_FILE_NOT_FOUND);
    const std::optional<std::u16string> wide = utf8_to_utf16(*target);
    if (!wide)
        return fail_path(ERROR_NO_UNICODE_TRANSLATION);
    return copy_out(*wide, buffer, buffer_length);
}

}  // namespace
}  // namespace quorvelin::platform

using namespace quorvelin::platform;

DWORD GetFinalPathNameByHandleW(HANDLE handle, LPWSTR buffer, DWORD buffer_length, DWORD flags) {
    File *file = file_from_handle(handle);
    if (file == nullptr)
        return 0;
    if ((flags & ~supported_flags) != 0)
        return fail_path(ERROR_INVALID_PARAMETER);
    try {
        return final_path(*file, buffer, buffer_length);
    } catch (const std::bad_alloc &) {
        return fail_path(ERROR_NOT_ENOUGH_MEMORY);
    }
}
