// Requests that Win32 only offers as blocking calls (FlushFileBuffers,
// SetEndOfFile), issued like an overlapped transfer so that no event loop waits
// for the disk. On Windows the same calls would run the blocking call on a pool
// thread and post the packet with PostQueuedCompletionStatus.
#pragma once

#include <cstdint>

#include "platform/win32.h"

namespace quorvelin::platform {

// Makes the file's data durable (fsync). The file must be associated with a
// port. Returns FALSE with ERROR_IO_PENDING, the packet following when done (its
// status as for a write); or FALSE with the code at once (ERROR_ACCESS_DENIED
// without write access, ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER). The
// OVERLAPPED is the caller's until the packet arrives.
BOOL flush_file_overlapped(HANDLE file, LPOVERLAPPED overlapped);

// Sets the file's length to size (ftruncate), as flush_file_overlapped reports.
BOOL set_file_size_overlapped(HANDLE file, std::int64_t size, LPOVERLAPPED overlapped);

// Closes the handle at once and its descriptor on a pool thread: close(2) can
// wait for the device (delayed allocation, a network file system's flush). The
// packet follows once the descriptor is closed, carrying close(2)'s error, or
// 0 when requests still running hold the file (the last of them closes it).
// FALSE with the code when the request cannot be made: the handle is then
// closed anyway, its descriptor on the calling thread if nothing else holds it.
BOOL close_file_overlapped(HANDLE file, LPOVERLAPPED overlapped);

}  // namespace quorvelin::platform
