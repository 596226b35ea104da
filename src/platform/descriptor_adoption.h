// Taking over a caller's descriptor as it is: the same open file, with the
// access it was opened for, never reopened by name (a name can have come to
// mean another file since, and may not be openable again with that access).
// Each costs one F_GETFL and one fstat (and a block device's size ioctl when
// `facts` is asked for), so that whoever checks the file asks nothing again.
#pragma once

#include "platform/file_opening.h"
#include "platform/win32.h"

namespace quorvelin::platform {

// A handle that owns `fd`: the descriptor closes with the handle's last
// reference. INVALID_HANDLE_VALUE with the last error (ERROR_INVALID_HANDLE for
// a descriptor that is not open, ERROR_NOT_ENOUGH_MEMORY) when it cannot be
// made; the descriptor is then still the caller's. `facts` may be null.
HANDLE adopt_descriptor(int fd, FileFacts *facts = nullptr);

// A handle that owns a duplicate of `fd` (F_DUPFD_CLOEXEC: the same open file,
// with fd's access), for a caller that keeps `fd`. Fails as adopt_descriptor
// does, or with the duplication's error.
HANDLE duplicate_descriptor(int fd, FileFacts *facts);

// The access a file handle's descriptor was opened with; 0 for anything else.
DWORD handle_access(HANDLE file);

}  // namespace quorvelin::platform
