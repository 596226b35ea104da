// The ring of one waking port, and the calls the layer's transfers and ports
// make on it. Its owner thread submits, cancels and reaps through
// Port::ring_here. The rings are made without SINGLE_ISSUER or DEFER_TASKRUN,
// so any thread may reap one: another thread that takes the port's packets
// (its loop is closed, or the process is exiting) takes what the ring completed
// too. `lock_` keeps the two apart; the owner's own calls never find it taken
// for long.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/io_request.h"
#include "platform/request_backend.h"
#include "platform/request_list.h"
#include "platform/uring_ring.h"

namespace quorvelin::platform {

class File;
class Port;

class PortRing {
public:
    PortRing(std::unique_ptr<UringRing> ring, Port *port);  // takes a reference on the port
    ~PortRing();                                            // drops it, if still held
    PortRing(const PortRing &) = delete;
    PortRing &operator=(const PortRing &) = delete;

    // Takes the request (a read or a write) when the ring has room; false leaves
    // it the caller's (as does a ring already closed by another thread).
    bool submit(IoRequest *request);
    // Finishes what the ring completed: packets onto the port.
    void reap();
    // As reap, from a thread other than the owner; false, reaping nothing, when
    // the ring is in use at the moment (its owner may be waiting on it).
    bool reap_if_free();
    // Asks the kernel to cancel the file's requests (only the one using overlapped,
    // when given); they finish later, cancelled or done (a read already at the
    // device cannot be stopped), so they are reported as running.
    CancelResult cancel(const File *file, LPOVERLAPPED overlapped);
    bool idle();
    // Blocks until everything in flight has finished (the owner thread is ending).
    void drain();
    // Any thread, once the port's handle is closed: reaps, and when nothing is
    // left in flight closes the kernel's ring and lets go of the port (and so of
    // its eventfd). What remains is a few bytes that only the owner thread frees,
    // since it may still hold their address. True when closed now.
    bool close_if_idle();
    // The child of a fork must never touch the parent's ring.
    void forget_after_fork();
    // The port's handle is closed, or the ring let go of the port.
    bool port_closed();
    // The port no longer offers the ring to its owner.
    void detach();
    // The port is only changed with the registry's lock held too (port_ring.cpp),
    // so these two may be asked under that lock alone.
    bool serves(const Port *port) const { return port_ == port; }
    bool awaits_closing() const;
    const void *owner() const { return owner_; }

private:
    static void on_completion(void *context, std::uint64_t user_data, std::int32_t result);
    void completed(IoRequest *request, std::int32_t result);
    bool queue_rest(IoRequest *request);
    void push_to_kernel();
    void reap_locked();
    bool idle_locked() const { return !ring_ || ring_->in_flight() == 0; }

    std::mutex lock_;  // guards the fields below; taken before the port's own
    std::unique_ptr<UringRing> ring_;  // null once closed by close_if_idle
    Port *port_;                       // changed under the registry's lock as well
    RequestList in_flight_;
    bool unsubmitted_ = false;  // queued entries a failed submit left behind
    const void *const owner_;
};

// Hands a read or a positional write of at most max_inline_read bytes to the
// ring of the file's port when this thread owns one; true when it took it. Measured here (4 KiB,
// ext4), the ring beat the pool for writes too, one at a time and 64 in flight: the kernel runs a
// file's buffered writes on one worker in order, and the loop is spared the pool's hand-offs.
// Appends keep their ordered chain in the pool; flushes and truncations, rare and ordered by the
// engine, stay there too. Requests with a fault of the test hook (other than a miss) go to the
// pool, which acts them out.
bool submit_to_ring(File &file, IoRequest *request);
// Takes what the port's ring completed, from a thread that does not own it.
void reap_ring_elsewhere(Port &port);
// The port's handle is being closed: its ring goes now when nothing is in
// flight on it, else when its requests have finished (see ring_attachment.h).
void port_closing(Port &port);

}  // namespace quorvelin::platform
