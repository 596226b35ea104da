// GetCurrentProcess and DuplicateHandle within this process: the duplicate is a
// new handle on the same open file description (dup), never wider than its source.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error_tables.h"
#include "platform/file_object.h"
#include "platform/win32.h"

namespace quorvelin::platform {
namespace {

constexpr DWORD known_access = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD known_options = DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS;

bool is_current_process(HANDLE process) {
    return process == GetCurrentProcess();
}

// The access the duplicate gets, or false when it would exceed the source's.
bool duplicate_access(const File &source, DWORD desired, DWORD options, DWORD *granted) {
    if ((options & DUPLICATE_SAME_ACCESS) != 0) {
        *granted = source.access();
        return true;
    }
    *granted = desired;
    return (desired & ~source.access()) == 0;
}

HANDLE duplicate_file(File &source, DWORD access) {
    // The duplicate shares the open file's status flags, and its holder may see them.
    if (const int error = source.ensure_blocking(); error != 0) {
        fail_with_errno(error);
        return nullptr;
    }
    const int fd = ::fcntl(source.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        fail_with_errno(errno);
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        fail_with_errno(errno);
        ::close(fd);
        return nullptr;
    }
    File::Options options;
    options.fd = fd;
    options.owns_fd = true;
    options.overlapped = source.overlapped();
    options.access = access;
    File *copy = File::create(options, st);
    if (copy == nullptr) {
        ::close(fd);
        fail_with(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return to_handle(copy);
}

}  // namespace
}  // namespace quorvelin::platform

using namespace quorvelin::platform;

// As on Windows, the pseudo handle of the current process is (HANDLE)-1.
HANDLE GetCurrentProcess() {
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
}

// Handles are never inherited: every descriptor is close-on-exec.
BOOL DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, HANDLE *target,
                     DWORD desired_access, BOOL /*inherit*/, DWORD options) {
    if (!is_current_process(source_process) || !is_current_process(target_process))
        return fail_with(ERROR_NOT_SUPPORTED);
    const bool same_access = (options & DUPLICATE_SAME_ACCESS) != 0;
    if (target == nullptr || (options & ~known_options) != 0 ||
        (!same_access && (desired_access & ~known_access) != 0))
        return fail_with(ERROR_INVALID_PARAMETER);
    File *file = file_from_handle(source);
    if (file == nullptr)
        return FALSE;
    DWORD access = 0;
    if (!duplicate_access(*file, desired_access, options, &access))
        return fail_with(ERROR_ACCESS_DENIED);
    const HANDLE copy = duplicate_file(*file, access);
    if (copy == nullptr)
        return FALSE;
    *target = copy;
    if ((options & DUPLICATE_CLOSE_SOURCE) != 0 && file->owns_fd())
        CloseHandle(source);
    return TRUE;
}
