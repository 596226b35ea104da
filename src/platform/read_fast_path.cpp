#include "platform/read_fast_path.h"

#include <sys/stat.h>
#include <sys/uio.h>

#include <cerrno>

#include "platform/file_object.h"
#include "platform/file_size.h"

namespace quorvelin::platform {

namespace {

InlineRead go_async(DWORD bytes_read = 0) {
    return InlineRead{InlineReadResult::go_async, bytes_read, 0};
}

// Kernel behaviour met by preadv2(RWF_NOWAIT), and what each means here:
// - EAGAIN: part of the range is not in the page cache; reading it could wait
//   for the device.
// - EOPNOTSUPP: the file system does not honour the flag (tmpfs, several FUSE
//   and network file systems); it will not on this file later either.
// - EINVAL: kernels before 4.14 do not know RWF_NOWAIT.
// - ENOSYS, EPERM: kernels before 4.6 have no preadv2, and seccomp filters
//   (container runtimes, sandboxes) refuse it with one of these.
bool flag_refused_for_good(int error) {
    return error == EOPNOTSUPP || error == EINVAL || error == ENOSYS || error == EPERM;
}

// A short count, or 0, is not proof of the end of the file: RWF_NOWAIT also
// stops where the cached part of the range ends. Only the file's size tells.
InlineRead after_short_read(const File &file, DWORD bytes_read, std::uint64_t offset) {
    struct stat st;
    std::uint64_t size = 0;
    if (::fstat(file.fd(), &st) != 0 || !file_size_of(file.fd(), st, size))
        return go_async(bytes_read);
    if (offset + bytes_read < size)
        return go_async(bytes_read);
    if (bytes_read == 0)
        return InlineRead{InlineReadResult::end_of_file, 0, 0};
    return InlineRead{InlineReadResult::complete, bytes_read, 0};
}

// A miss costs a system call on the issuing thread, and the kernel starts its
// readahead there before answering EAGAIN: on a file whose reads keep missing
// (evicted or never cached) that is most of the issuing thread's work. After a
// streak of misses only one read in 16 tries, which still notices a warm cache.
constexpr std::uint32_t miss_streak = 8;
constexpr std::uint32_t probe_every = 16;

bool worth_trying(File &file) {
    return file.inline_misses() < miss_streak || file.skip_inline() % probe_every == 0;
}

}  // namespace

// Files without offsets (pipes, sockets, terminals) could wait for a writer:
// they always go asynchronous.
InlineRead try_read_inline(File &file, std::byte *buffer, DWORD length, std::uint64_t offset) {
    if (length > max_inline_read || !file.positional() || !file.nowait_reads() ||
        !worth_trying(file))
        return go_async();
    iovec range{buffer, length};
    const ssize_t got = ::preadv2(file.fd(), &range, 1, static_cast<off_t>(offset), RWF_NOWAIT);
    if (got == static_cast<ssize_t>(length)) {
        file.note_inline_hit();
        return InlineRead{InlineReadResult::complete, length, 0};
    }
    if (got >= 0) {
        const InlineRead read = after_short_read(file, static_cast<DWORD>(got), offset);
        if (read.result == InlineReadResult::go_async)
            file.note_inline_miss();
        else
            file.note_inline_hit();
        return read;
    }
    const int error = errno;
    if (error == EAGAIN || error == EINTR) {
        file.note_inline_miss();
        return go_async();
    }
    if (flag_refused_for_good(error)) {
        file.disable_nowait_reads();
        return go_async();
    }
    return InlineRead{InlineReadResult::failed, 0, error};
}

}  // namespace quorvelin::platform
