// The ring of one waking port, and the calls the layer's transfers and ports
// make on it. A PortRing is only ever reached through Port::ring_here, which
// gives it to its owner thread alone: nothing in it needs a lock.
#pragma once

#include <atomic>
#include <memory>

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
    ~PortRing();                                            // drops it
    PortRing(const PortRing &) = delete;
    PortRing &operator=(const PortRing &) = delete;

    // Takes the request (a read or a write) when the ring has room; false leaves
    // it the caller's.
    bool submit(IoRequest *request);
    // Finishes what the ring completed: packets onto the port.
    void reap();
    // Asks the kernel to cancel the file's requests (only the one using overlapped,
    // when given); they finish later, cancelled or done (a read already at the
    // device cannot be stopped), so they are reported as running.
    CancelResult cancel(const File *file, LPOVERLAPPED overlapped);
    bool idle() const { return ring_->in_flight() == 0; }
    // Blocks until everything in flight has finished (the owner thread is ending).
    void drain();
    // The child of a fork must never touch the parent's ring.
    void forget_after_fork() { ring_->forget_after_fork(); }
    Port *port() const { return port_; }
    const void *owner() const { return owner_; }

private:
    static void on_completion(void *context, std::uint64_t user_data, std::int32_t result);
    void completed(IoRequest *request, std::int32_t result);
    bool queue_rest(IoRequest *request);
    void push_to_kernel();

    std::unique_ptr<UringRing> ring_;
    Port *port_;
    const void *owner_;
    RequestList in_flight_;
    bool unsubmitted_ = false;  // queued entries a failed submit left behind
};

// Hands a read or a positional write of at most max_inline_read bytes to the
// ring of the file's port when this thread owns one; true when it took it. Measured here (4 KiB,
// ext4), the ring beat the pool for writes too, one at a time and 64 in flight: the kernel runs a
// file's buffered writes on one worker in order, and the loop is spared the pool's hand-offs.
// Appends keep their ordered chain in the pool; flushes and truncations, rare and ordered by the
// engine, stay there too. Requests with a fault of the test hook (other than a miss) go to the
// pool, which acts them out.
bool submit_to_ring(File &file, IoRequest *request);
// The port's handle is being closed: its ring goes now when this thread owns
// it and nothing is in flight on it, else when its thread next can.
void port_closing(Port &port);

}  // namespace quorvelin::platform
