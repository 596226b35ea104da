// Opening files for the engine (a Linux addition): what an opener's one fstat
// told of the file, and CreateFileW's open of a name in bytes with nothing
// beyond one openat and that fstat.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "platform/win32.h"

namespace quorvelin::platform {

// What the fstat of an open told of its file, so that nobody asks again; or, for
// an open that failed, what it found of the path.
struct FileFacts {
    mode_t mode = 0;              // st_mode: the file's kind
    std::uint64_t size = 0;       // a block device's too; 0 when the system will not tell
    bool folder_missing = false;  // ENOENT: a folder on the way is missing, not the file
};

// CreateFileW's open, access, refusals and failures, in one openat and one fstat
// (and a block device's size ioctl). `path` is given to the system as it is: the
// bytes os.fsencode gives, whatever their encoding. OPEN_ALWAYS and CREATE_ALWAYS
// open in one step, so the last error does not tell whether the file existed.
// `facts` may be null. A failure leaves its errno in last_errno().
HANDLE open_file(const char *path, DWORD access, DWORD disposition, DWORD flags, FileFacts *facts);

}  // namespace quorvelin::platform
