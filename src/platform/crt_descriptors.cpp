// The C runtime's descriptor calls. _get_osfhandle lends a handle on a caller's
// descriptor without owning it; _open_osfhandle gives the caller a descriptor of
// its own on a handle's file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/descriptor_adoption.h"
#include "platform/error_tables.h"
#include "platform/file_object.h"
#include "platform/file_size.h"
#include "platform/fork_child.h"
#include "platform/never_destroyed.h"
#include "platform/win32.h"

namespace quorvelin::platform {
namespace {

// One wrapper per descriptor number, made on first use and kept for the life of
// the process: a caller may keep using the handle it was lent, so a wrapper is
// never freed, only refreshed when the number has come to name another file.
// The table is bounded by the highest descriptor number ever lent.
class LentHandles {
public:
    // Null when memory for the wrapper cannot be found.
    File *wrapper_for(int fd, DWORD access, const struct stat &st) {
        std::lock_guard lock(mutex_);
        File **slot = slot_for(fd);
        if (slot == nullptr)
            return nullptr;
        File *&wrapper = *slot;
        if (wrapper == nullptr) {
            File::Options options;
            options.fd = fd;
            options.owns_fd = false;
            options.access = access;
            wrapper = File::create(options, st);
        } else {
            wrapper->refresh(access, st);
        }
        return wrapper;
    }

    void renew_lock_in_child() { std::construct_at(&mutex_); }

private:
    File **slot_for(int fd) {
        try {
            return &wrappers_[fd];
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
    }

    std::mutex mutex_;                          // guards wrappers_
    std::unordered_map<int, File *> wrappers_;  // never shrinks; see above
};

LentHandles &lent_handles() {
    watch_forks();
    return never_destroyed<LentHandles>();
}

DWORD access_of_status_flags(int flags) {
    if ((flags & O_PATH) != 0)
        return 0;
    switch (flags & O_ACCMODE) {
    case O_RDONLY:
        return GENERIC_READ;
    case O_WRONLY:
        return GENERIC_WRITE;
    default:
        return GENERIC_READ | GENERIC_WRITE;
    }
}

std::intptr_t invalid_descriptor() {
    errno = EBADF;
    SetLastError(ERROR_INVALID_HANDLE);
    return -1;
}

}  // namespace

void renew_lent_handles_in_child() {
    lent_handles().renew_lock_in_child();
}

namespace {

struct DescriptorStatus {
    int flags = -1;
    struct stat st{};
};

// F_GETFL and fstat; false, with last error 6 and errno EBADF, for a descriptor
// that is not open.
bool status_of(int fd, DescriptorStatus &status) {
    status.flags = fd < 0 ? -1 : ::fcntl(fd, F_GETFL);
    if (status.flags < 0 || ::fstat(fd, &status.st) != 0) {
        invalid_descriptor();
        return false;
    }
    return true;
}

// A handle owning `owned`, a descriptor of the file `status` describes; null
// (ERROR_NOT_ENOUGH_MEMORY) when it cannot be allocated.
HANDLE handle_owning(int owned, const DescriptorStatus &status, FileFacts *facts) {
    File::Options options;
    options.fd = owned;
    options.owns_fd = true;
    options.overlapped = true;
    options.access = access_of_status_flags(status.flags);
    File *file = File::create(options, status.st);
    if (file == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    if (facts != nullptr) {
        facts->mode = status.st.st_mode;
        if (!file_size_of(owned, status.st, facts->size))
            facts->size = 0;
    }
    return to_handle(file);
}

}  // namespace

HANDLE adopt_descriptor(int fd, FileFacts *facts) {
    DescriptorStatus status;
    if (!status_of(fd, status))
        return INVALID_HANDLE_VALUE;
    return handle_owning(fd, status, facts);
}

HANDLE duplicate_descriptor(int fd, FileFacts *facts) {
    DescriptorStatus status;
    if (!status_of(fd, status))
        return INVALID_HANDLE_VALUE;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        fail_with_errno(errno);
        return INVALID_HANDLE_VALUE;
    }
    const HANDLE handle = handle_owning(copy, status, facts);
    if (handle == INVALID_HANDLE_VALUE)
        ::close(copy);
    return handle;
}

DWORD handle_access(HANDLE handle) {
    const File *file = file_from_handle(handle);
    return file != nullptr ? file->access() : 0;
}

}  // namespace quorvelin::platform

using namespace quorvelin::platform;

std::intptr_t _get_osfhandle(int fd) {
    DescriptorStatus status;
    if (!status_of(fd, status))
        return -1;
    File *wrapper =
        lent_handles().wrapper_for(fd, access_of_status_flags(status.flags), status.st);
    if (wrapper == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
    return reinterpret_cast<std::intptr_t>(to_handle(wrapper));
}

// flags (_O_RDONLY, _O_APPEND, _O_TEXT) shape nothing on Linux: the descriptor
// has the access the handle's file was opened with. It is close-on-exec, and
// closing it leaves the handle open.
int _open_osfhandle(std::intptr_t handle, int /*flags*/) {
    File *file = file_from_handle(reinterpret_cast<HANDLE>(handle));
    if (file == nullptr) {
        errno = EBADF;
        return -1;
    }
    // The duplicate shares the open file's status flags.
    if (const int error = file->ensure_blocking(); error != 0) {
        fail_with_errno(error);
        return -1;
    }
    const int fd = ::fcntl(file->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        fail_with_errno(errno);
    return fd;
}

int _close(int fd) {
    if (::close(fd) == 0)
        return 0;
    fail_with_errno(errno);
    return -1;
}
