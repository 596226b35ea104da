// The two translations of Linux errno values: to the Win32 code a call reports at
// once through GetLastError, and to the NTSTATUS a request completes with when it
// fails after being issued.
#pragma once

#include "platform/win32.h"

namespace quorvelin::platform {

DWORD win32_error_from_errno(int error);
NTSTATUS completion_status_from_errno(int error);

// Sets the calling thread's last error from errno_value and returns FALSE, the
// usual tail of a failing call.
BOOL fail_with_errno(int errno_value);
BOOL fail_with(DWORD win32_error);

}  // namespace quorvelin::platform
