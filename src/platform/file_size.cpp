#include "platform/file_size.h"

#include <linux/fs.h>
#include <stddef.h>  // the global size_t that BLKGETSIZE64 names
#include <sys/ioctl.h>

namespace quorvelin::platform {

bool file_size_of(int fd, const struct stat &st, std::uint64_t &size) {
    if (S_ISBLK(st.st_mode))
        return ::ioctl(fd, BLKGETSIZE64, &size) == 0;
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

}  // namespace quorvelin::platform
