// The fault hook's side inside the layer. Normal operation reads one atomic
// flag per request and nothing else.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/io_request.h"

namespace quorvelin::platform {

class File;

// True while some fault is armed. Relaxed: a request racing with the arming
// call may miss it, as it could have been issued a moment earlier.
extern std::atomic<bool> any_fault_armed;

inline bool faults_armed() {
    return any_fault_armed.load(std::memory_order_relaxed);
}

// The fault the next request of this kind on file must suffer, if one is armed
// for it; consumes one of the armed count.
FaultAction take_fault(const File &file, RequestKind kind);

// Whether a stalled or hung request with this ticket may go on.
bool fault_released(std::uint64_t ticket);

// A hung request's thread waits here until its ticket is released.
void wait_while_held(std::uint64_t ticket);

// The test hooks' side (test_hooks.h says what each argument means).
// Arms a fault; false, with nothing armed, for arguments that make no sense or
// when memory runs out.
bool arm_fault(std::uint64_t device, std::uint64_t inode, unsigned transfers, unsigned kind,
               int value, unsigned count);
// Hung requests, each holding a backend thread in wait_while_held.
unsigned hung_request_count();
// Releases every ticket handed out so far; stalled requests stay with the backend.
void release_fault_tickets();
// Armed faults go; requests already held stay held.
void disarm_faults();

}  // namespace quorvelin::platform
