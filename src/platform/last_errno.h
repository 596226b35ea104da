// A Linux addition to the Win32 surface: the errno behind each Win32 code and
// NTSTATUS the layer reports, kept with it so that the layers above can say
// what happened in the terms Python uses (FileNotFoundError, IsADirectoryError,
// ...) instead of guessing back from a code that several errnos share.
#pragma once

#include "platform/win32.h"

namespace quorvelin::platform {

// The errno behind the calling thread's last error, set together with it by
// every call of the layer (and by SetLastError, with the errno that fits the
// code). Thread-local, like GetLastError.
int last_errno();

// The errno a finished request reports in its OVERLAPPED's Internal (and its
// packet's): the high 32 bits, the NTSTATUS being the low 32. 0 for success.
// An Internal without an errno (a status from elsewhere) gives the errno that
// fits its status.
int request_errno(ULONG_PTR internal);

// The errno that fits a Win32 code or an NTSTATUS (told apart by the NTSTATUS
// error severity bits), for a code that comes without its errno.
int fitting_errno(DWORD code);

}  // namespace quorvelin::platform
