// One overlapped transfer that did not finish on the issuing thread.
//
// Ownership, step by step: the issuing thread builds it and hands it to the
// backend (submit); the backend owns it while it waits and runs; exactly one
// finisher (the thread that ran it, or the canceller that took it off the
// queue) posts its packet and then retires it. Retiring drops the file
// reference the request holds, which is what keeps a closed handle's
// descriptor from being closed, and its number reused, while the request can
// still touch it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win32.h"

namespace quorvelin::platform {

class File;

// append writes at the end of the file as it is when the write is performed;
// flush makes the file's data durable; set_size sets its length to `offset`;
// close closes the descriptor once nothing else holds the file.
enum class RequestKind : std::uint8_t { read, write, append, flush, set_size, close };

// What the test hook made of a request; none in normal operation.
// miss: as if the data were not cached, the request takes the asynchronous path
// unchanged (the ring's, where there is one).
enum class FaultKind : std::uint8_t { none, fail, short_transfer, zero, stall, hang, miss };

struct FaultAction {
    FaultKind kind = FaultKind::none;
    int value = 0;             // errno for fail, byte count for short_transfer
    std::uint64_t ticket = 0;  // stall and hang: held until this ticket is released
};

struct IoRequest {
    File *file = nullptr;               // one reference, dropped when the request is retired
    LPOVERLAPPED overlapped = nullptr;  // the caller's; written only when the request finishes
    std::byte *buffer = nullptr;
    DWORD length = 0;
    DWORD done = 0;            // bytes already moved on the issuing thread
    std::uint64_t offset = 0;  // where the whole request starts; set_size: the new length
    RequestKind kind = RequestKind::read;
    FaultAction fault;
    bool lone_write = false;    // counted in its port's lone writes until it finishes
    IoRequest *prev = nullptr;  // links of the backend list holding it; guarded by its lock
    IoRequest *next = nullptr;
};

}  // namespace quorvelin::platform
