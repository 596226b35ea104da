// The synchronous file calls: size, file pointer, end of file, flush, close.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/completion_port.h"
#include "platform/error_tables.h"
#include "platform/file_object.h"
#include "platform/file_size.h"
#include "platform/win32.h"

namespace quorvelin::platform {
namespace {

// Anything but FILE_BEGIN and FILE_CURRENT seeks from the end, so SetFilePointerEx must reject
// unknown methods before it calls this.
int whence_of(DWORD move_method) {
    switch (move_method) {
    case FILE_BEGIN:
        return SEEK_SET;
    case FILE_CURRENT:
        return SEEK_CUR;
    default:
        return SEEK_END;
    }
}

}  // namespace
}  // namespace quorvelin::platform

using namespace quorvelin::platform;

BOOL CloseHandle(HANDLE handle) {
    HandleObject *object = object_from_handle(handle);
    if (object == nullptr)
        return FALSE;
    // A wrapped caller's descriptor belongs to the caller, who closes it with _close.
    if (object->kind() == ObjectKind::file && !static_cast<File *>(object)->owns_fd())
        return fail_with(ERROR_INVALID_HANDLE);
    // The flag is exchanged atomically, so one caller passes and the handle's reference is dropped
    // once.
    if (!object->mark_closed())
        return fail_with(ERROR_INVALID_HANDLE);
    // Shutting comes before the release below, which may destroy the port.
    if (object->kind() == ObjectKind::port)
        static_cast<Port *>(object)->shut();
    // Requests still in flight hold references of their own, so the object may outlive this call.
    object->release();
    return TRUE;
}

BOOL GetFileSizeEx(HANDLE handle, LARGE_INTEGER *size) {
    File *file = file_from_handle(handle);
    if (file == nullptr)
        return FALSE;
    if (size == nullptr)
        return fail_with(ERROR_INVALID_PARAMETER);
    struct stat st;
    std::uint64_t bytes = 0;
    // The test stops at the first failure, so errno belongs to the call that failed.
    if (::fstat(file->fd(), &st) != 0 || !file_size_of(file->fd(), st, bytes))
        return fail_with_errno(errno);
    size->QuadPart = static_cast<LONGLONG>(bytes);
    return TRUE;
}

BOOL SetFilePointerEx(HANDLE handle, LARGE_INTEGER distance, LARGE_INTEGER *new_position,
                      DWORD move_method) {
    File *file = file_from_handle(handle);
    if (file == nullptr)
        return FALSE;
    // FILE_END is the largest method, 2; a 3 would otherwise reach the default of whence_of.
    if (move_method > FILE_END)
        return fail_with(ERROR_INVALID_PARAMETER);
    // From position 100, FILE_CURRENT with a distance of -150 would land at -50: lseek refuses,
    // the pointer stays at 100 and the caller gets ERROR_NEGATIVE_SEEK.
    const off_t position = ::lseek(file->fd(), distance.QuadPart, whence_of(move_method));
    if (position < 0) {
        // With a valid whence, lseek refuses only a position before the start.
        return errno == EINVAL ? fail_with(ERROR_NEGATIVE_SEEK) : fail_with_errno(errno);
    }
    if (new_position != nullptr)
        new_position->QuadPart = position;
    return TRUE;
}

BOOL SetEndOfFile(HANDLE handle) {
    File *file = file_from_handle(handle);
    if (file == nullptr)
        return FALSE;
    if (!file->can_write())
        return fail_with(ERROR_ACCESS_DENIED, EBADF);
    // Seeking by 0 reads the pointer without moving it. With the pointer at 4096, a file of 10000
    // bytes is cut to 4096 and one of 1000 bytes grows to 4096, the gap reading as zeros.
    const off_t position = ::lseek(file->fd(), 0, SEEK_CUR);
    if (position < 0)
        return fail_with_errno(errno);
    int result;
    do {
        // A signal may interrupt the call before it has done its work, so EINTR repeats it with
        // the same length.
        result = ::ftruncate(file->fd(), position);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? TRUE : fail_with_errno(errno);
}

BOOL FlushFileBuffers(HANDLE handle) {
    File *file = file_from_handle(handle);
    if (file == nullptr)
        return FALSE;
    // fsync itself accepts a read-only descriptor, so this check alone makes the flush require
    // write access.
    if (!file->can_write())
        return fail_with(ERROR_ACCESS_DENIED, EBADF);
    int result;
    do {
        result = ::fsync(file->fd());
    } while (result != 0 && errno == EINTR);
    return result == 0 ? TRUE : fail_with_errno(errno);
}
