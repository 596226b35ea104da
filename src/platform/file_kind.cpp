/*
 * Sorts a file's mode bits into served or refused, touching no descriptor itself.
 */
#include "platform/file_kind.h"

#include <sys/stat.h>

#include <cerrno>

namespace quorvelin::platform {

int unserved_kind_errno(mode_t mode) {
    if (S_ISREG(mode) || S_ISBLK(mode))
        return 0;
    return S_ISDIR(mode) ? EISDIR : ESPIPE;
}

}  // namespace quorvelin::platform
