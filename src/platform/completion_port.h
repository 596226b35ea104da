// A completion port: a queue of packets that any thread may add to and that
// waiting threads remove in batches.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "platform/handle_object.h"
#include "platform/mutex.h"
#include "platform/win32.h"

namespace quorvelin::platform {

class PortRing;

// An address unique to each living thread: a ring's owner is compared to it.
const void *this_thread_token();

struct CompletionPacket {
    ULONG_PTR key;
    LPOVERLAPPED overlapped;
    ULONG_PTR status;  // the errno, end_of_file_status (last_errno.h), 0 for success
    DWORD bytes;
};

class Port final : public HandleObject {
public:
    // The new port, holding the one reference its handle owns, or null when the
    // object cannot be allocated.
    static Port *create();
    // A port that also makes an eventfd readable when a packet reaches its
    // empty queue, for an event loop to watch; null when either cannot be made.
    static Port *create_waking();
    // The eventfd of a waking port, -1 for any other.
    int wake_descriptor() const { return wake_fd_; }

    // Copies the packet in; false, with nothing queued, only when memory for it
    // cannot be found.
    bool push(const CompletionPacket &packet);

    // Removes up to count packets into entries, waiting at most milliseconds
    // (INFINITE: no limit); what the port's ring completed becomes packets first. Returns the number removed; 0 with *error set to
    // WAIT_TIMEOUT, or to ERROR_ABANDONED_WAIT_0 once the port was closed.
    ULONG pop(OVERLAPPED_ENTRY *entries, ULONG count, DWORD milliseconds, DWORD *error);

    // The handle was closed: waiting threads return at once.
    void shut();

    // A waking port's ring (port_ring.h), given only to the thread that owns
    // it to submit on; every other thread sees none, and reaps it through the
    // registry of rings (pop does). Null detaches.
    PortRing *ring_here() const {
        return io_ring_owner_.load(std::memory_order_acquire) == this_thread_token()
                   ? io_ring_.load(std::memory_order_relaxed)
                   : nullptr;
    }
    bool has_ring() const { return io_ring_owner_.load(std::memory_order_acquire) != nullptr; }
    void set_ring(PortRing *ring, const void *owner);
    // Writes its ring's thread sent to the pool while nothing else was in flight
    // (port_ring.cpp); finish_request counts them out.
    void lone_write_started() { lone_writes_.fetch_add(1, std::memory_order_relaxed); }
    void lone_write_finished() { lone_writes_.fetch_sub(1, std::memory_order_relaxed); }
    bool lone_writes_running() const { return lone_writes_.load(std::memory_order_relaxed) > 0; }
    // The watcher is called back even though no packet is queued.
    void signal_watcher() const {
        if (wake_fd_ >= 0)
            signal_wake();
    }

private:
    Port() : HandleObject(ObjectKind::port) {}
    ~Port() override;

    void signal_wake() const;
    void clear_wake() const;

    bool packets_or_shut() const REQUIRES(mutex_) { return size_ > 0 || shut_; }
    bool wait_for_packets(DWORD milliseconds) REQUIRES(mutex_);
    ULONG take(OVERLAPPED_ENTRY *entries, ULONG count) REQUIRES(mutex_);
    bool grow() REQUIRES(mutex_);

    // A leaf: nothing else is taken while it is held.
    Mutex mutex_;
    ConditionVariable ready_;                                // packets arrived or the port was shut
    std::vector<CompletionPacket> ring_ GUARDED_BY(mutex_);  // circular; size_ packets from head_
    std::size_t head_ GUARDED_BY(mutex_) = 0;
    std::size_t size_ GUARDED_BY(mutex_) = 0;
    unsigned waiters_ GUARDED_BY(mutex_) = 0;  // threads blocked in pop
    bool shut_ GUARDED_BY(mutex_) = false;
    // The owner thread's ring completions become packets while it pops: they are
    // taken by that pop, so they need not signal the eventfd.
    bool quiet_ GUARDED_BY(mutex_) = false;
    int wake_fd_ = -1;  // written once at creation; closed with the port
    std::atomic<PortRing *> io_ring_{nullptr};
    std::atomic<const void *> io_ring_owner_{nullptr};  // published after io_ring_ (release)
    std::atomic<int> lone_writes_{0};  // a hint: relaxed, and briefly -1 is harmless
};

// The port behind an open port handle, or null with last error 6
// (ERROR_INVALID_HANDLE) for anything else. Borrowed: no reference is taken.
Port *port_from_handle(HANDLE handle);

}  // namespace quorvelin::platform
