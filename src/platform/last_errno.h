// A Linux addition to the Win32 surface: errnos, which the layers above use
// instead of Win32 codes. Each call of the layer keeps the errno behind the
// Win32 code it reports, and a finished request reports only an errno.
#pragma once

#include "platform/win32.h"

namespace quorvelin::platform {

// The errno behind the calling thread's last error, set together with it by
// every call of the layer (and by SetLastError, with the errno that fits the
// code). Thread-local, like GetLastError. A request handed on to finish later
// leaves EINPROGRESS; a read at the end of the file, end_of_file_status.
int last_errno();

// A read that found the end of the file. Above every errno (the kernel's stay
// below 4096), so that a read failing with a real errno, ENODATA included, is
// never taken for the end of the file.
inline constexpr int end_of_file_status = 4096;

// The status of a request, in its OVERLAPPED's Internal and its packet's: 0 for
// success, end_of_file_status for a read that found the end of the file, else
// the errno it failed with (EINPROGRESS while it runs).
inline int request_errno(ULONG_PTR internal) {
    return static_cast<int>(internal);
}

}  // namespace quorvelin::platform
