// Moving the bytes of a transfer with blocking system calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/io_request.h"
#include "platform/request_completion.h"

namespace quorvelin::platform {

// Moves length bytes between buffer and fd, starting with `done` of them already
// moved. offset < 0 uses the descriptor's own position (files without offsets,
// and calls without an OVERLAPPED). A file with offsets has short transfers
// continued until all is moved or the end of the file; a stream read returns
// what arrived. A read that finds nothing at all reports end of file.
TransferOutcome run_transfer(int fd, RequestKind kind, std::byte *buffer, DWORD length, DWORD done,
                             std::int64_t offset);

// A backend's request, with the fault hook's effect applied first. The request
// stays the caller's, to be finished with the outcome returned.
TransferOutcome perform_request(const IoRequest &request);

// Appends of one file, in order, gathered into as few system calls as possible;
// none may carry a fault. outcomes[i] is requests[i]'s.
void perform_appends(IoRequest *const *requests, std::size_t count, TransferOutcome *outcomes);

// How many appends one gathered system call takes at most.
inline constexpr std::size_t max_gathered_appends = 64;

}  // namespace quorvelin::platform
