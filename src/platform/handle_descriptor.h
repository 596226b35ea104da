// A Linux addition to the Win32 surface: the descriptor a file handle owns.
#pragma once

#include "platform/win32.h"

namespace quorvelin::platform {

// The file handle's own descriptor: the same number for as long as the handle
// is open. It stays the handle's: the caller must not close it, and must not
// use it after CloseHandle. It blocks, as a descriptor opened by name without
// O_NONBLOCK does. -1 with last error 6 for anything but a file handle.
int handle_descriptor(HANDLE handle);

}  // namespace quorvelin::platform
