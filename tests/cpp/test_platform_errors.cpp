// The errno translations: Win32 codes for calls that fail at once, NTSTATUS
// values for requests that fail after being issued, the errno kept behind each
// code a call reports, and the number Python's winerror shows for an errno.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include "platform/error_tables.h"
#include "platform/last_errno.h"
#include "platform/win32.h"
#include "platform/windows_error_number.h"

using quorvelin::platform::completion_status_from_errno;
using quorvelin::platform::fail_with;
using quorvelin::platform::fail_with_errno;
using quorvelin::platform::last_errno;
using quorvelin::platform::win32_error_from_errno;
using quorvelin::platform::windows_error_number;
using Kind = quorvelin::platform::FailureKind;

namespace {

// One row ties an errno to both of its translations, so the tests below hold the Win32 code and
// the NTSTATUS against the same expectation.
struct ErrnoCase {
    int error;
    DWORD win32;
    NTSTATUS status;
};

// Several errno values share a code, so the table cannot be read backwards: EACCES, EPERM and
// EISDIR all give ERROR_ACCESS_DENIED. ECANCELED has only the general Win32 code but a status of
// its own, while EXDEV and 0 get the general value in both columns.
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
    {ESPIPE, ERROR_SEEK_ON_DEVICE, STATUS_UNSUCCESSFUL},
    {ETIMEDOUT, ERROR_TIMEOUT, STATUS_UNSUCCESSFUL},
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

// This checks the table rather than the functions; the test above ties the two together. NTSTATUS
// is signed, so a value with its top bit set is below zero.
TEST(PlatformErrors, FailureStatusesHaveTheirTopBitSet) {
    for (const ErrnoCase &c : errno_cases)
        EXPECT_LT(c.status, 0) << c.error;
}

TEST(PlatformErrors, LastErrorBelongsToEachThread) {
    SetLastError(ERROR_DISK_FULL);
    // The starting value 12345 is neither of the results expected below, so a thread that never
    // stored its readings would fail the test.
    DWORD seen_by_other = 12345;
    int errno_seen_by_other = 12345;
    std::thread other([&] {
        seen_by_other = GetLastError();
        errno_seen_by_other = last_errno();
        // If the threads shared one slot, this would replace the code set above and the last
        // checks would find ERROR_ACCESS_DENIED.
        SetLastError(ERROR_ACCESS_DENIED);
    });
    // The join must come before the checks: the thread writes to locals of this function by
    // reference.
    other.join();
    EXPECT_EQ(seen_by_other, ERROR_SUCCESS);
    EXPECT_EQ(errno_seen_by_other, 0);
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    // SetLastError was given no errno, so ENOSPC is worked out from ERROR_DISK_FULL.
    EXPECT_EQ(last_errno(), ENOSPC);
}

// A failure keeps its own errno, also where several share one code (5).
TEST(PlatformErrors, FailingFromAnErrnoKeepsIt) {
    for (const ErrnoCase &c : errno_cases) {
        // Zero names no error that a failure could keep; its row serves the translation tests.
        if (c.error == 0)
            continue;
        SCOPED_TRACE(c.error);
        EXPECT_EQ(fail_with_errno(c.error), FALSE);
        EXPECT_EQ(GetLastError(), c.win32);
        EXPECT_EQ(last_errno(), c.error);
    }
    // ERROR_ACCESS_DENIED alone would read back as EACCES, so getting EBADF shows that the errno
    // passed in wins over the one derived from the code.
    EXPECT_EQ(fail_with(ERROR_ACCESS_DENIED, EBADF), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(last_errno(), EBADF);
}

// Codes set without an errno, by the layer's own checks or by SetLastError.
TEST(PlatformErrors, CodesWithoutAnErrnoGetTheOneThatFits) {
    // The way back is not the inverse of the errno table: ENOTDIR becomes ERROR_PATH_NOT_FOUND,
    // yet that code set alone reads as ENOENT.
    const struct {
        DWORD code;
        int error;
    } cases[] = {
        {ERROR_SUCCESS, 0},
        {ERROR_FILE_NOT_FOUND, ENOENT},
        {ERROR_PATH_NOT_FOUND, ENOENT},
        {ERROR_ACCESS_DENIED, EACCES},
        {ERROR_INVALID_HANDLE, EBADF},
        {ERROR_HANDLE_EOF, ENODATA},
        {ERROR_FILE_EXISTS, EEXIST},
        {ERROR_ALREADY_EXISTS, EEXIST},
        {ERROR_INVALID_PARAMETER, EINVAL},
        {ERROR_NEGATIVE_SEEK, EINVAL},
        {ERROR_DISK_FULL, ENOSPC},
        {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
        {ERROR_CANT_RESOLVE_FILENAME, ELOOP},
        {ERROR_IO_PENDING, EINPROGRESS},
        {WAIT_TIMEOUT, ETIMEDOUT},
        {ERROR_NOT_FOUND, ENOENT},
        {12345, EIO},  // unknown: still a failure
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        // Setting a code must also drop the errno an earlier failure left on this thread, or
        // last_errno would report the old one.
        SetLastError(c.code);
        EXPECT_EQ(GetLastError(), c.code);
        EXPECT_EQ(last_errno(), c.error);
    }
}

// A call's failure is numbered by its Win32 code, a request's by its NTSTATUS
// as a signed number, whatever the kind of call.
TEST(PlatformErrors, WindowsNumbersFollowTheErrnoAndWhatFailed) {
    for (const ErrnoCase &c : errno_cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(windows_error_number(c.error, Kind::request_failed), c.status);
        // A refused request with EBADF is the exception checked below: it gives 5, not the 6 of
        // ERROR_INVALID_HANDLE.
        if (c.error != EBADF) {
            EXPECT_EQ(windows_error_number(c.error, Kind::request_refused),
                      static_cast<std::int32_t>(c.win32));
        }
        // ENOENT is left out because a missing folder gives 3, where the table's
        // ERROR_FILE_NOT_FOUND is 2.
        if (c.error != ENOENT) {
            EXPECT_EQ(windows_error_number(c.error, Kind::open_in_missing_folder),
                      static_cast<std::int32_t>(c.win32));
        }
        EXPECT_EQ(windows_error_number(c.error, Kind::call), static_cast<std::int32_t>(c.win32));
    }
    // Where Windows tells apart what one errno says.
    EXPECT_EQ(windows_error_number(EBADF, Kind::request_refused), 5);
    EXPECT_EQ(windows_error_number(ENOENT, Kind::open_in_missing_folder), 3);
    // STATUS_CANCELLED is 0xC0000120, or 3221225760 unsigned; less 2^32 that is -1073741536.
    EXPECT_EQ(windows_error_number(ECANCELED, Kind::request_failed), -1073741536);
}

}  // namespace
