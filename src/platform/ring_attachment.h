// io_uring under a loop's port (a Linux addition). A waking port (waking_port.h)
// may be given a ring owned by the thread that attaches it, the thread of the
// loop that watches the port. On that thread, reads that miss the page cache go
// to the ring instead of the pool, and GetQueuedCompletionStatusEx on the port
// first takes what the ring completed; the ring signals the port's eventfd.
// Requests issued on any other thread, and every other kind of request, keep
// going to the pool: a ring's requests belong to the thread that submitted them
// (the kernel cancels them when it ends), though any thread may reap them.
#pragma once

#include <cstdint>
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
// why not (the port then goes on with the pool alone). GetQueuedCompletionStatusEx
// on the port takes what the ring completed on any thread (the loop that reaps
// it may have closed). The ring is closed when the port is closed with nothing
// in flight on it; else once its requests finish, by close_rings_of_closed_ports,
// its thread's next attach_ring, or its thread's end (which waits for them: the
// kernel would cancel them).
std::string attach_ring(HANDLE port, const RingSettings &settings);

// Any thread: reaps the rings whose port is closed and closes those with nothing
// left in flight (their descriptor, their memory, the port and its eventfd).
// True while some still have requests in flight.
bool close_rings_of_closed_ports();

// The setup flags of the rings made, for the backend's description ("" before any).
std::string ring_flags();

// How many rings this process made since the module was loaded (in a child made
// by fork: since the fork).
std::uint64_t rings_created();

}  // namespace quorvelin::platform
