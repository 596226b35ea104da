/*
 * Builds the object behind a file handle, binds it to a port at most once, and gives back the
 * descriptor and the port when the last reference goes. Fields that change while other threads use
 * the file are atomic, and association_ also publishes the plain port_ and key_.
 */
#include "platform/file_object.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

#include "platform/completion_port.h"

namespace quorvelin::platform {

namespace {

bool takes_offsets(const struct stat &st) {
    return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
}

}  // namespace

File *File::create(const Options &options, const struct stat &st) {
    return new (std::nothrow) File(options, st);
}

File::File(const Options &options, const struct stat &st)
    : HandleObject(ObjectKind::file),
      fd_(options.fd),
      owns_fd_(options.owns_fd),
      overlapped_(options.overlapped),
      access_(options.access),
      positional_(takes_offsets(st)),
      nonblocking_(options.nonblocking),
      device_(st.st_dev),
      inode_(st.st_ino) {}

File::~File() {
    if (owns_fd_)
        ::close(fd_);
    // port() is non-null only after a completed association, so this release matches the retain
    // there.
    if (Port *port = this->port())
        port->release();
}

int File::close_descriptor() {
    // Ownership is given up before closing, so the destructor won't close the same number again.
    if (!std::exchange(owns_fd_, false))
        return 0;
    // Linux has already freed the number on EINTR, so close is not retried.
    return ::close(fd_) == 0 || errno == EINTR ? 0 : errno;
}

// Threads that meet the flag still set each clear it: none goes on before the
// descriptor blocks. The opener set no other flag F_SETFL changes.
int File::ensure_blocking() {
    if (!nonblocking_.load(std::memory_order_acquire))
        return 0;
    if (::fcntl(fd_, F_SETFL, 0) != 0)
        return errno;
    nonblocking_.store(false, std::memory_order_release);
    return 0;
}

void File::refresh(DWORD access, const struct stat &st) {
    access_.store(access, std::memory_order_relaxed);
    positional_.store(takes_offsets(st), std::memory_order_relaxed);
}

bool File::associate(Port *port, ULONG_PTR key) {
    int expected = unassociated;
    // Only the winner passes; port() still returns null during the associating state.
    if (!association_.compare_exchange_strong(expected, associating, std::memory_order_relaxed))
        return false;
    port->retain();
    port_ = port;
    key_ = key;
    // Stored last, so a thread that sees associated also sees port_ and key_.
    association_.store(associated, std::memory_order_release);
    return true;
}

File *file_from_handle(HANDLE handle) {
    return static_cast<File *>(object_from_handle(handle, ObjectKind::file));
}

}  // namespace quorvelin::platform
