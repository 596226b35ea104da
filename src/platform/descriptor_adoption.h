// Taking over a caller's descriptor as it is: the same open file, with the
// access it was opened for, never reopened by name (a name can have come to
// mean another file since, and may not be openable again with that access).
#pragma once

#include "platform/win32.h"

namespace quorvelin::platform {

// A handle that owns `fd`: the descriptor closes with the handle's last
// reference. INVALID_HANDLE_VALUE with the last error (ERROR_INVALID_HANDLE for
// a descriptor that is not open, ERROR_NOT_ENOUGH_MEMORY) when it cannot be
// made; the descriptor is then still the caller's.
HANDLE adopt_descriptor(int fd);

// The access a file handle's descriptor was opened with; 0 for anything else.
DWORD handle_access(HANDLE file);

}  // namespace quorvelin::platform
