// A Linux addition: the number Windows gives a failure, which Python's OSError
// carries as `winerror` beside the errno. Everything above this layer speaks
// errno; only the Python edge asks for this number. One errno stands for
// several numbers, told apart by what failed.
#pragma once

#include <cstdint>

namespace quorvelin::platform {

enum class FailureKind : std::uint8_t {
    call,                    // a call that failed at once: its Win32 code
    request_refused,         // a request refused as issued; EBADF is the handle's access (5)
    request_failed,          // a request that failed after issue: its NTSTATUS
    open_in_missing_folder,  // an open by path whose folder on the way is missing (ENOENT: 3)
};

// The Win32 code, or the NTSTATUS as a signed number (as Windows' own OSError
// shows it), for `error` failing that way. An errno without its own number
// gives ERROR_GEN_FAILURE, or STATUS_UNSUCCESSFUL for a request.
std::int32_t windows_error_number(int error, FailureKind kind);

}  // namespace quorvelin::platform
