// CreateFileW on open(2): Windows dispositions and access rights as open flags,
// with the Win32 codes an opener reports.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <optional>
#include <string>

#include "platform/error_tables.h"
#include "platform/file_kind.h"
#include "platform/file_object.h"
#include "platform/file_opening.h"
#include "platform/file_size.h"
#include "platform/last_errno.h"
#include "platform/text_encoding.h"
#include "platform/win32.h"

namespace quorvelin::platform {
namespace {

constexpr DWORD known_access = GENERIC_READ | GENERIC_WRITE;
// A file created here gets the permissions Windows' default security amounts to
// for its owner's group and others: everything the umask leaves.
constexpr mode_t new_file_mode = 0666;
// Another process creating and deleting the same name between our two opens
// could send us round forever; after this many rounds the last error stands.
constexpr int open_rounds = 16;

bool creates_or_truncates(DWORD disposition) {
    return disposition != OPEN_EXISTING;
}

// Access 0 opens the file only to look at it. O_PATH cannot create, so a
// disposition that may create asks for read access instead.
int access_flags(DWORD access, DWORD disposition) {
    switch (access) {
    case GENERIC_READ:
        return O_RDONLY;
    case GENERIC_WRITE:
        return O_WRONLY;
    case GENERIC_READ | GENERIC_WRITE:
        return O_RDWR;
    default:
        return creates_or_truncates(disposition) ? O_RDONLY : O_PATH;
    }
}

bool valid_request(DWORD access, DWORD disposition) {
    if ((access & ~known_access) != 0 || disposition < CREATE_NEW ||
        disposition > TRUNCATE_EXISTING)
        return false;
    return disposition != TRUNCATE_EXISTING || (access & GENERIC_WRITE) != 0;
}

bool directory_exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder that would hold path's last component.
std::string parent_of(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

int open_retrying(const char *path, int flags) {
    int fd;
    do {
        fd = ::openat(AT_FDCWD, path, flags, new_file_mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// OPEN_ALWAYS and CREATE_ALWAYS report whether the file was there before
// (ERROR_ALREADY_EXISTS): create exclusively first, then open what exists.
int open_either_way(const char *path, int flags, DWORD disposition, bool *existed) {
    const int existing_flags = disposition == CREATE_ALWAYS ? flags | O_TRUNC : flags;
    for (int round = 0; round < open_rounds; ++round) {
        int fd = open_retrying(path, flags | O_CREAT | O_EXCL);
        if (fd >= 0 || errno != EEXIST)
            return fd;
        fd = open_retrying(path, existing_flags);
        if (fd >= 0) {
            *existed = true;
            return fd;
        }
        if (errno != ENOENT)
            return fd;
    }
    return -1;
}

// Whether the file existed before is asked of OPEN_ALWAYS and CREATE_ALWAYS by
// CreateFileW only; the engine's opens take one openat.
enum class Existence : std::uint8_t { reported, ignored };

int open_for_disposition(const char *path, int flags, DWORD disposition,
                         Existence existence, bool *existed) {
    switch (disposition) {
    case CREATE_NEW:
        return open_retrying(path, flags | O_CREAT | O_EXCL);
    case TRUNCATE_EXISTING:
        return open_retrying(path, flags | O_TRUNC);
    case OPEN_EXISTING:
        return open_retrying(path, flags);
    default:
        if (existence == Existence::ignored)
            return open_retrying(path, disposition == CREATE_ALWAYS ? flags | O_CREAT | O_TRUNC
                                                                    : flags | O_CREAT);
        return open_either_way(path, flags, disposition, existed);
    }
}

HANDLE fail_open(DWORD code, int errno_value) {
    fail_with(code, errno_value);
    return INVALID_HANDLE_VALUE;
}

// The kind refused when a non-blocking open(2) answers ENXIO: a socket, or a
// FIFO opened for writing while nobody reads it. 0 for anything else.
int refused_kind_behind(const char *path) {
    struct stat st;
    return ::stat(path, &st) == 0 ? unserved_kind_errno(st.st_mode) : 0;
}

// Windows tells a missing file (2) from a missing folder on the way (3); the
// errno stays what open(2) said.
HANDLE fail_to_open(int error, const char *path) {
    if (error == ENXIO) {
        const int refused = refused_kind_behind(path);
        if (refused != 0)
            return fail_open(win32_error_from_errno(refused), refused);
    }
    if (error == ENOENT) {
        try {
            if (!directory_exists(parent_of(path)))
                return fail_open(ERROR_PATH_NOT_FOUND, ENOENT);
        } catch (const std::bad_alloc &) {
            return fail_open(ERROR_NOT_ENOUGH_MEMORY, ENOMEM);
        }
    }
    return fail_open(win32_error_from_errno(error), error);
}

// A folder opens only for backup semantics, as on Windows; FIFOs, sockets and
// character devices not at all (file_kind.h).
int refused_kind(const struct stat &st, DWORD flags) {
    const int refused = unserved_kind_errno(st.st_mode);
    return refused == EISDIR && (flags & FILE_FLAG_BACKUP_SEMANTICS) != 0 ? 0 : refused;
}

// Wraps an opened descriptor; closes it when it may not be used. It stays
// non-blocking until that could matter (File::ensure_blocking): clearing the flag
// here would cost every open a system call.
HANDLE wrap_opened(int fd, int open_flags, DWORD access, DWORD flags, FileFacts *facts) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return fail_open(win32_error_from_errno(error), error);
    }
    const int refused = refused_kind(st, flags);
    if (refused != 0) {
        ::close(fd);
        return fail_open(win32_error_from_errno(refused), refused);
    }
    File::Options options;
    options.fd = fd;
    options.owns_fd = true;
    options.overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
    options.access = access;
    options.nonblocking = (open_flags & O_PATH) == 0;
    File *file = File::create(options, st);
    if (file == nullptr) {
        ::close(fd);
        return fail_open(ERROR_NOT_ENOUGH_MEMORY, ENOMEM);
    }
    if (facts != nullptr) {
        facts->mode = st.st_mode;
        if (!file_size_of(fd, st, facts->size))
            facts->size = 0;
    }
    return to_handle(file);
}

HANDLE open_path(const char *path, DWORD desired_access, DWORD creation_disposition,
                 DWORD flags_and_attributes, Existence existence, FileFacts *facts) {
    if (path == nullptr || !valid_request(desired_access, creation_disposition))
        return fail_open(ERROR_INVALID_PARAMETER, EINVAL);
    if (*path == '\0')
        return fail_open(ERROR_PATH_NOT_FOUND, ENOENT);
    const int flags =
        access_flags(desired_access, creation_disposition) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    bool existed = false;
    const int fd = open_for_disposition(path, flags, creation_disposition, existence, &existed);
    if (fd < 0)
        return fail_to_open(errno, path);
    const HANDLE handle = wrap_opened(fd, flags, desired_access, flags_and_attributes, facts);
    if (handle != INVALID_HANDLE_VALUE)
        SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

}  // namespace

HANDLE open_file(const char *path, DWORD access, DWORD disposition, DWORD flags,
                 FileFacts *facts) {
    const HANDLE handle = open_path(path, access, disposition, flags, Existence::ignored, facts);
    if (handle == INVALID_HANDLE_VALUE && facts != nullptr)
        facts->folder_missing = GetLastError() == ERROR_PATH_NOT_FOUND && last_errno() == ENOENT;
    return handle;
}

}  // namespace quorvelin::platform

using namespace quorvelin::platform;

// Share modes have no meaning on Linux and are accepted; security attributes
// and templates are ignored, as Windows ignores a template for an existing file.
// The UTF-16 name becomes UTF-8, each lone surrogate U+DC80..U+DCFF the byte it
// stands for (text_encoding.h); any other lone surrogate is an invalid name.
HANDLE CreateFileW(LPCWSTR path, DWORD desired_access, DWORD /*share_mode*/,
                   LPSECURITY_ATTRIBUTES /*security*/, DWORD creation_disposition,
                   DWORD flags_and_attributes, HANDLE /*template_file*/) {
    if (path == nullptr || !valid_request(desired_access, creation_disposition))
        return fail_open(ERROR_INVALID_PARAMETER, EINVAL);
    std::optional<std::string> narrow;
    try {
        narrow = utf16_to_utf8(std::u16string_view(path));
    } catch (const std::bad_alloc &) {
        return fail_open(ERROR_NOT_ENOUGH_MEMORY, ENOMEM);
    }
    if (!narrow)
        return fail_open(ERROR_INVALID_NAME, EINVAL);
    return open_path(narrow->c_str(), desired_access, creation_disposition, flags_and_attributes,
                     Existence::reported, nullptr);
}
