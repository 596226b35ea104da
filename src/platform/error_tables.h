// The translations between Linux errno values and what Win32 reports: the Win32
// code a call reports at once through GetLastError, the NTSTATUS a request
// completes with when it fails after being issued, and back, the errno that
// fits a code the layer reports without one.
#pragma once

#include "platform/win32.h"

namespace quorvelin::platform {

DWORD win32_error_from_errno(int error);
NTSTATUS completion_status_from_errno(int error);
int errno_from_win32_error(DWORD code);
int errno_from_status(NTSTATUS status);

// A request's Internal: the status in the low 32 bits, its errno in the high 32.
ULONG_PTR request_internal(NTSTATUS status, int errno_value);

// Sets the calling thread's last error and the errno behind it (last_errno.h).
void set_last_error(DWORD code, int errno_value);

// Set the last error and return FALSE, the usual tail of a failing call:
// from an errno, from a code with the errno that fits it, or from both.
BOOL fail_with_errno(int errno_value);
BOOL fail_with(DWORD win32_error);
BOOL fail_with(DWORD win32_error, int errno_value);

}  // namespace quorvelin::platform
