#include "platform/error_tables.h"

#include <cerrno>
#include <iterator>

namespace quorvelin::platform {

namespace {

struct ErrnoToWin32 {
    int error;
    DWORD code;
};

struct ErrnoToStatus {
    int error;
    NTSTATUS status;
};

// ENOENT says 2 here; an opener that finds a directory on the way missing says 3.
constexpr ErrnoToWin32 win32_table[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EISDIR, ERROR_ACCESS_DENIED},
    {EEXIST, ERROR_FILE_EXISTS},
    {EROFS, ERROR_WRITE_PROTECT},
    {EBADF, ERROR_INVALID_HANDLE},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {ENOSPC, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_FULL},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {EFBIG, ERROR_FILE_TOO_LARGE},
    {EIO, ERROR_IO_DEVICE},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    {ESPIPE, ERROR_SEEK_ON_DEVICE},
};

constexpr ErrnoToStatus status_table[] = {
    {ECANCELED, STATUS_CANCELLED},
    {EACCES, STATUS_ACCESS_DENIED},
    {EPERM, STATUS_ACCESS_DENIED},
    {EISDIR, STATUS_ACCESS_DENIED},
    {EROFS, STATUS_MEDIA_WRITE_PROTECTED},
    {EBADF, STATUS_INVALID_HANDLE},
    {EINVAL, STATUS_INVALID_PARAMETER},
    {ENOMEM, STATUS_NO_MEMORY},
    {ENOSPC, STATUS_DISK_FULL},
    {EDQUOT, STATUS_DISK_FULL},
    {EMFILE, STATUS_TOO_MANY_OPENED_FILES},
    {ENFILE, STATUS_TOO_MANY_OPENED_FILES},
    {EFBIG, STATUS_FILE_TOO_LARGE},
    {EIO, STATUS_IO_DEVICE_ERROR},
};

}  // namespace

DWORD win32_error_from_errno(int error) {
    for (const auto &entry : win32_table) {
        if (entry.error == error)
            return entry.code;
    }
    return ERROR_GEN_FAILURE;
}

NTSTATUS completion_status_from_errno(int error) {
    for (const auto &entry : status_table) {
        if (entry.error == error)
            return entry.status;
    }
    return STATUS_UNSUCCESSFUL;
}

BOOL fail_with_errno(int errno_value) {
    return fail_with(win32_error_from_errno(errno_value));
}

BOOL fail_with(DWORD win32_error) {
    SetLastError(win32_error);
    return FALSE;
}

}  // namespace quorvelin::platform
