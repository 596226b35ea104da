// The errno translations: Win32 codes for calls that fail at once, NTSTATUS
// values for requests that fail after being issued.
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "platform/error_tables.h"
#include "platform/win32.h"

using quorvelin::platform::completion_status_from_errno;
using quorvelin::platform::win32_error_from_errno;

namespace {

struct ErrnoCase {
    int error;
    DWORD win32;
    NTSTATUS status;
};

const ErrnoCase errno_cases[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND, STATUS_UNSUCCESSFUL},
    {ENOTDIR, ERROR_PATH_NOT_FOUND, STATUS_UNSUCCESSFUL},
    {EACCES, ERROR_ACCESS_DENIED, STATUS_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED, STATUS_ACCESS_DENIED},
    {EISDIR, ERROR_ACCESS_DENIED, STATUS_ACCESS_DENIED},
    {EEXIST, ERROR_FILE_EXISTS, STATUS_UNSUCCESSFUL},
    {EROFS, ERROR_WRITE_PROTECT, STATUS_MEDIA_WRITE_PROTECTED},
    {EBADF, ERROR_INVALID_HANDLE, STATUS_INVALID_HANDLE},
    {EINVAL, ERROR_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY, STATUS_NO_MEMORY},
    {ENOSPC, ERROR_DISK_FULL, STATUS_DISK_FULL},
    {EDQUOT, ERROR_DISK_FULL, STATUS_DISK_FULL},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES, STATUS_TOO_MANY_OPENED_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES, STATUS_TOO_MANY_OPENED_FILES},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE, STATUS_UNSUCCESSFUL},
    {EFBIG, ERROR_FILE_TOO_LARGE, STATUS_FILE_TOO_LARGE},
    {EIO, ERROR_IO_DEVICE, STATUS_IO_DEVICE_ERROR},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME, STATUS_UNSUCCESSFUL},
    {ECANCELED, ERROR_GEN_FAILURE, STATUS_CANCELLED},
    {EXDEV, ERROR_GEN_FAILURE, STATUS_UNSUCCESSFUL},
    {0, ERROR_GEN_FAILURE, STATUS_UNSUCCESSFUL},
};

TEST(PlatformErrors, ErrnoTranslatesToWin32CodesAndCompletionStatuses) {
    for (const ErrnoCase &c : errno_cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(win32_error_from_errno(c.error), c.win32);
        EXPECT_EQ(completion_status_from_errno(c.error), c.status);
    }
}

TEST(PlatformErrors, FailureStatusesHaveTheirTopBitSet) {
    for (const ErrnoCase &c : errno_cases)
        EXPECT_LT(c.status, 0) << c.error;
}

TEST(PlatformErrors, LastErrorBelongsToEachThread) {
    SetLastError(ERROR_DISK_FULL);
    DWORD seen_by_other = 12345;
    std::thread other([&] {
        seen_by_other = GetLastError();
        SetLastError(ERROR_ACCESS_DENIED);
    });
    other.join();
    EXPECT_EQ(seen_by_other, ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
}

}  // namespace
