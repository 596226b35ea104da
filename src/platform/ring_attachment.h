// io_uring under a loop's port (a Linux addition). A waking port (waking_port.h)
// may be given a ring owned by the thread that attaches it, the thread of the
// loop that watches the port. On that thread, reads that miss the page cache go
// to the ring instead of the pool, and GetQueuedCompletionStatusEx on the port
// first takes what the ring completed; the ring signals the port's eventfd.
// Requests issued on any other thread, and every other kind of request, keep
// going to the pool: a ring's requests belong to the thread that submitted them.
#pragma once

#include <string>

#include "platform/win32.h"

namespace quorvelin::platform {

struct RingSettings {
    unsigned queue_depth = 256;  // submission entries; twice as many may be in flight
    bool sqpoll = false;         // a kernel thread polls the ring (costly when idle)
    unsigned io_workers = 0;     // cap on the kernel's workers per ring; 0: the kernel's
};

// Why requests would not use io_uring now ("" when they would): the
// QUORVELIN_BACKEND=thread_pool switch, or the kernel refusing it (probed once).
std::string ring_refusal();

// Gives the waking port a ring owned by the calling thread. "" on success, else
// why not (the port then goes on with the pool alone). The ring is closed when
// the port is closed with nothing in flight on it, else when its thread ends
// (after waiting for what is in flight) or next attaches a ring.
std::string attach_ring(HANDLE port, const RingSettings &settings);

// The setup flags of the rings made, for the backend's description ("" before any).
std::string ring_flags();

}  // namespace quorvelin::platform
