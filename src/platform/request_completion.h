// Finishing a request: its status and count go into the caller's OVERLAPPED and
// a packet onto the file's port.
#pragma once

#include <cstdint>

#include "platform/io_request.h"
#include "platform/win32.h"

namespace quorvelin::platform {

class File;

// The result of moving bytes: an errno, end of file, or success with a count.
struct TransferOutcome {
    int error = 0;
    bool end_of_file = false;
    DWORD bytes = 0;
    std::int64_t landed = -1;  // an append's offset, reported in the OVERLAPPED's Offset
};

// The OVERLAPPED's and the packet's Internal: the errno, end_of_file_status
// for end of file, 0 for success (last_errno.h: request_errno).
ULONG_PTR internal_of(const TransferOutcome &outcome);

// Writes the OVERLAPPED, frees the request and drops its file reference (which
// may close the descriptor of a handle already closed), then queues the packet;
// from then on the request counts as finished and the caller may reuse the
// OVERLAPPED. The descriptor goes first so that a program that sees the
// completion and closes the file finds the descriptor already closed.
void finish_request(IoRequest *request, const TransferOutcome &outcome);

// A transfer finished on the issuing thread: the OVERLAPPED is written and,
// unless the file skips the port on success, a packet queued. False when the
// packet cannot be queued for want of memory.
bool complete_at_once(File &file, OVERLAPPED &overlapped, DWORD bytes);

}  // namespace quorvelin::platform
