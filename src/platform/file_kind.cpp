#include "platform/file_kind.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/error_tables.h"
#include "platform/file_object.h"

namespace quorvelin::platform {

int unserved_kind_errno(mode_t mode) {
    if (S_ISREG(mode) || S_ISBLK(mode))
        return 0;
    return S_ISDIR(mode) ? EISDIR : ESPIPE;
}

BOOL check_served_file_kind(HANDLE handle) {
    const File *file = file_from_handle(handle);
    if (file == nullptr)
        return FALSE;
    struct stat st;
    if (::fstat(file->fd(), &st) != 0)
        return fail_with_errno(errno);
    const int refused = unserved_kind_errno(st.st_mode);
    return refused == 0 ? TRUE : fail_with_errno(refused);
}

}  // namespace quorvelin::platform
