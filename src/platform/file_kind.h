// The kinds of file the engine serves: regular files (those of /proc too, whose
// reported size is 0) and block devices. Its requests are positional and its
// reads are sized by the file's size; a FIFO, a socket or a character device
// has neither, and reading one would block a thread for as long as the other
// end pleases (or return nothing at once, as /dev/zero's size does).
#pragma once

#include <sys/types.h>

namespace quorvelin::platform {

// 0 for a kind the engine serves; otherwise the errno that refuses it: EISDIR
// for a folder, ESPIPE (no file positions) for everything else.
int unserved_kind_errno(mode_t mode);

}  // namespace quorvelin::platform
