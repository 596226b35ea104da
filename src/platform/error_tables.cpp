/*
 * Translates errno values into Win32 codes or NTSTATUS values, and Win32 codes back into an errno,
 * by scanning constant tables from the top; an input without a row gets a generic failure.
 * windows_error_number chooses between the two outward translations by how the operation failed.
 * The fail_with helpers record a failure as the thread's last error and return FALSE.
 */
#include "platform/error_tables.h"

#include <cerrno>
#include <cstdint>

#include "platform/windows_error_number.h"

namespace quorvelin::platform {

namespace {

// The scan stops at the first row that matches, so a second row for the same errno would have no
// effect.
struct ErrnoToWin32 {
    int error;
    DWORD code;
};

struct ErrnoToStatus {
    int error;
    NTSTATUS status;
};

// Kept as a table of its own because win32_table cannot be inverted: ENOTDIR becomes 3, and 3
// comes back as ENOENT.
struct Win32ToErrno {
    DWORD code;
    int error;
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
    {ETIMEDOUT, ERROR_TIMEOUT},
};

// ECANCELED has a row here but not in win32_table; ENOENT has none here and so completes as
// STATUS_UNSUCCESSFUL.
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

// For the codes the layer reports without an errno of its own (its own checks,
// end of file, ...) and for SetLastError. Where several errnos share a code
// (5: EACCES, EPERM, EISDIR), the call that saw the errno keeps it instead.
constexpr Win32ToErrno win32_errno_table[] = {
    {ERROR_SUCCESS, 0},
    {ERROR_INVALID_FUNCTION, EINVAL},
    {ERROR_FILE_NOT_FOUND, ENOENT},
    {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
    {ERROR_ACCESS_DENIED, EACCES},
    {ERROR_INVALID_HANDLE, EBADF},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_WRITE_PROTECT, EROFS},
    {ERROR_GEN_FAILURE, EIO},
    {ERROR_SHARING_VIOLATION, EBUSY},
    {ERROR_HANDLE_EOF, ENODATA},
    {ERROR_NOT_SUPPORTED, EOPNOTSUPP},
    {ERROR_FILE_EXISTS, EEXIST},
    {ERROR_INVALID_PARAMETER, EINVAL},
    {ERROR_DISK_FULL, ENOSPC},
    {ERROR_INSUFFICIENT_BUFFER, ERANGE},
    {ERROR_INVALID_NAME, EINVAL},
    {ERROR_NEGATIVE_SEEK, EINVAL},
    {ERROR_ALREADY_EXISTS, EEXIST},
    {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
    {ERROR_FILE_TOO_LARGE, EFBIG},
    {WAIT_TIMEOUT, ETIMEDOUT},
    {ERROR_ABANDONED_WAIT_0, EBADF},
    {ERROR_OPERATION_ABORTED, ECANCELED},
    {ERROR_IO_PENDING, EINPROGRESS},
    {ERROR_NO_UNICODE_TRANSLATION, EILSEQ},
    {ERROR_IO_DEVICE, EIO},
    {ERROR_NOT_FOUND, ENOENT},
    {ERROR_CANT_RESOLVE_FILENAME, ELOOP},
};

}  // namespace

DWORD win32_error_from_errno(int error) {
    for (const auto &entry : win32_table) {
        if (entry.error == error)
            return entry.code;
    }
    // Errno 0 has no row either and would also end here, so translate only after a call has
    // failed.
    return ERROR_GEN_FAILURE;
}

NTSTATUS completion_status_from_errno(int error) {
    for (const auto &entry : status_table) {
        if (entry.error == error)
            return entry.status;
    }
    return STATUS_UNSUCCESSFUL;
}

// An unknown code still stands for a failure.
int errno_from_win32_error(DWORD code) {
    for (const auto &entry : win32_errno_table) {
        if (entry.code == code)
            return entry.error;
    }
    return EIO;
}

// With EACCES, request_failed gives 0xC0000022 read as signed, -1073741790; the other kinds give
// 5.
std::int32_t windows_error_number(int error, FailureKind kind) {
    switch (kind) {
    case FailureKind::request_failed:
        // As Windows' own OSError shows an NTSTATUS: a negative number.
        return static_cast<std::int32_t>(completion_status_from_errno(error));
    case FailureKind::request_refused:
        // Linux read and write answer EBADF for a descriptor not open in that direction, which
        // Windows calls access denied (5), not an invalid handle (6).
        if (error == EBADF)
            return ERROR_ACCESS_DENIED;
        break;
    // Only ENOENT changes, from 2 to 3; other errnos go on to the ordinary table.
    case FailureKind::open_in_missing_folder:
        if (error == ENOENT)
            return ERROR_PATH_NOT_FOUND;
        break;
    case FailureKind::call:
        break;
    }
    return static_cast<std::int32_t>(win32_error_from_errno(error));
}

// Pass errno on before a cleanup call such as close can overwrite it. The errno is stored beside
// the code, so EPERM and EISDIR stay distinct though both report 5.
BOOL fail_with_errno(int errno_value) {
    return fail_with(win32_error_from_errno(errno_value), errno_value);
}

BOOL fail_with(DWORD win32_error) {
    SetLastError(win32_error);
    return FALSE;
}

BOOL fail_with(DWORD win32_error, int errno_value) {
    set_last_error(win32_error, errno_value);
    return FALSE;
}

}  // namespace quorvelin::platform
