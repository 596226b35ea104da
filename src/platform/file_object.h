// An open file: a descriptor with the access it was opened for, and, once
// associated, the completion port and key its requests report to.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>

#include "platform/handle_object.h"
#include "platform/win32.h"

namespace quorvelin::platform {

class Port;

class File final : public HandleObject {
public:
    struct Options {
        int fd = -1;
        bool owns_fd = true;      // false: a caller's descriptor wrapped by _get_osfhandle
        bool overlapped = false;  // opened with FILE_FLAG_OVERLAPPED
        DWORD access = 0;         // GENERIC_READ and/or GENERIC_WRITE
        bool nonblocking = false;  // opened O_NONBLOCK so that the open could not wait
    };

    // The new file, holding the one reference its handle owns, or null when the
    // object cannot be allocated (options.fd is then still the caller's to close).
    // st describes the descriptor's file. An owned fd is closed with the last reference.
    static File *create(const Options &options, const struct stat &st);

    int fd() const { return fd_; }
    bool owns_fd() const { return owns_fd_; }
    bool overlapped() const { return overlapped_; }
    DWORD access() const { return access_.load(std::memory_order_relaxed); }
    bool can_read() const { return (access() & GENERIC_READ) != 0; }
    bool can_write() const { return (access() & GENERIC_WRITE) != 0; }
    // Regular files and block devices take offsets; pipes, sockets and terminals do not.
    bool positional() const { return positional_.load(std::memory_order_relaxed); }
    std::uint64_t device() const { return device_; }
    std::uint64_t inode() const { return inode_; }

    // A wrapped caller's descriptor may have been closed and its number reused
    // for another file since the wrapper was made.
    void refresh(DWORD access, const struct stat &st);

    // Opening a FIFO would wait for its other end, so files opened by name are
    // opened non-blocking. A regular file or block device ignores the flag in the
    // engine's own calls, but a pseudo file (trace_pipe, /proc/kmsg) honours it in
    // reads, and the descriptor's holder can see it: it is cleared, once, before
    // the first transfer that may wait and before the descriptor is handed out.
    // 0, or fcntl's errno.
    int ensure_blocking();

    // Reads try the page cache without blocking until the file system refuses it.
    bool nowait_reads() const { return nowait_reads_.load(std::memory_order_relaxed); }
    void disable_nowait_reads() { nowait_reads_.store(false, std::memory_order_relaxed); }
    // Inline reads that missed the page cache in a row (a hint: relaxed, racy by design).
    std::uint32_t inline_misses() const { return inline_misses_.load(std::memory_order_relaxed); }
    void note_inline_miss() { inline_misses_.fetch_add(1, std::memory_order_relaxed); }
    void note_inline_hit() { inline_misses_.store(0, std::memory_order_relaxed); }
    // Counts the reads that skipped the inline attempt; returns the count before.
    std::uint32_t skip_inline() { return inline_skips_.fetch_add(1, std::memory_order_relaxed); }

    // Closes an owned descriptor before the object goes, for a closer that holds
    // the only reference; returns close(2)'s errno (EINTR counts as closed).
    int close_descriptor();

    // Once per file: false, with nothing changed, when it was already associated.
    // The file then holds a reference on the port until it is destroyed.
    bool associate(Port *port, ULONG_PTR key);
    // Null until associated. Acquire: port and key are read after association published them.
    Port *port() const {
        return association_.load(std::memory_order_acquire) == associated ? port_ : nullptr;
    }
    ULONG_PTR key() const { return key_; }
    void add_notification_modes(UCHAR modes) {
        notification_modes_.fetch_or(modes, std::memory_order_relaxed);
    }
    bool skips_port_on_success() const {
        return (notification_modes_.load(std::memory_order_relaxed) &
                FILE_SKIP_COMPLETION_PORT_ON_SUCCESS) != 0;
    }

private:
    File(const Options &options, const struct stat &st);
    ~File() override;

    enum : int { unassociated = 0, associating = 1, associated = 2 };

    const int fd_;
    bool owns_fd_;  // cleared by close_descriptor, whose caller holds the only reference
    const bool overlapped_;
    std::atomic<DWORD> access_;     // changes only for wrapped caller's descriptors
    std::atomic<bool> positional_;  // likewise
    std::atomic<bool> nonblocking_;
    const std::uint64_t device_;    // identity for the fault hook (owned files only)
    const std::uint64_t inode_;
    std::atomic<bool> nowait_reads_{true};
    std::atomic<std::uint32_t> inline_misses_{0};
    std::atomic<std::uint32_t> inline_skips_{0};
    std::atomic<int> association_{unassociated};  // one winner moves it 0 -> 1 -> 2
    Port *port_ = nullptr;                        // written by that winner before 2
    ULONG_PTR key_ = 0;                           // likewise
    std::atomic<UCHAR> notification_modes_{0};    // only ever gains flags, as on Windows
};

// The file behind an open file handle, or null with last error 6
// (ERROR_INVALID_HANDLE) for anything else. Borrowed: no reference is taken.
File *file_from_handle(HANDLE handle);

}  // namespace quorvelin::platform
