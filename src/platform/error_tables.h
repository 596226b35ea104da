// The translations between Linux errno values and what Win32 reports: the Win32
// code a call reports at once through GetLastError, the NTSTATUS Windows would
// complete a failed request with, and back, the errno that fits a code the layer
// sets without one (SetLastError).
#pragma once

#include "platform/win32.h"

namespace quorvelin::platform {

DWORD win32_error_from_errno(int error);
NTSTATUS completion_status_from_errno(int error);
int errno_from_win32_error(DWORD code);

// Sets the calling thread's last error and the errno behind it (last_errno.h).
void set_last_error(DWORD code, int errno_value);

// Set the last error and return FALSE, the usual tail of a failing call:
// from an errno, from a code with the errno that fits it, or from both.
BOOL fail_with_errno(int errno_value);
BOOL fail_with(DWORD win32_error);
BOOL fail_with(DWORD win32_error, int errno_value);

}  // namespace quorvelin::platform
