// Plain C entry points for tests (Python loads them with ctypes from the
// extension; the C++ tests call them directly). Nothing in normal operation
// calls them.
#pragma once

#include <cstdint>

#include "platform/win32.h"

#define QUORVELIN_TEST_HOOK extern "C" __attribute__((visibility("default")))

// Delivers a console control event as Windows does: on a new thread, to the
// most recently registered routine first, stopping at the first that returns
// TRUE. Waits for that thread; returns whether a routine handled the event.
QUORVELIN_TEST_HOOK BOOL quorvelin_raise_console_event(DWORD ctrl_type);

// Fault hook. Arms a fault for the next `count` requests of the chosen
// transfers (reads 1, writes 2, both 3) on the file identified by (device,
// inode), as os.stat gives them; (0, 0) means every file. Requests a fault
// applies to always take the asynchronous path. Kinds:
//   1 fail with errno `value` (the request completes with that errno)
//   2 transfer only `value` bytes and complete successfully with that count
//   3 the system returns zero: a read meets end of file, a write fails
//   4 stall: held queued, not started, so CancelIoEx cancels it
//   5 hang: held as running, so CancelIoEx cannot cancel it
//   6 miss: nothing else; the request takes the asynchronous path as a read
//     missing the page cache would (the loop's ring, where it has one)
// Stalled and hung requests stay held until quorvelin_fault_release or
// quorvelin_fault_clear. Returns 0, or -1 (nothing armed) for arguments that
// make no sense or when memory runs out.
QUORVELIN_TEST_HOOK int quorvelin_fault_arm(std::uint64_t device, std::uint64_t inode,
                                            unsigned transfers, unsigned kind, int value,
                                            unsigned count);

// Requests held now: stalled ones waiting in the queue and hung ones holding a thread.
QUORVELIN_TEST_HOOK unsigned quorvelin_fault_held(void);

// Lets every request held so far, or armed to be held, go on normally.
QUORVELIN_TEST_HOOK void quorvelin_fault_release(void);

// Disarms every fault and releases every held request.
QUORVELIN_TEST_HOOK void quorvelin_fault_clear(void);

// Threads the asynchronous backend runs (0 before its first request).
QUORVELIN_TEST_HOOK unsigned quorvelin_io_worker_threads(void);

// Makes uring_unavailable_reason() give `reason`, as if the kernel refused
// io_uring; null or empty goes back to the real probe. Returns 0, or -1 (nothing
// forced) for a reason too long to keep.
QUORVELIN_TEST_HOOK int quorvelin_uring_force_unavailable(const char *reason);
