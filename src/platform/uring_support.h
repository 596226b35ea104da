// io_uring through its raw system calls (liburing is not a dependency), and
// whether this process may use it at all.
#pragma once

#include <linux/io_uring.h>

#include <string_view>

namespace quorvelin::platform {

// The system calls, as the kernel defines them: -1 with errno on failure.
int uring_setup(unsigned entries, io_uring_params *params);
int uring_enter(int ring_fd, unsigned to_submit, unsigned min_complete, unsigned flags);
int uring_register(int ring_fd, unsigned opcode, void *argument, unsigned count);

// "Operation not permitted (EPERM)": the text and the name of an errno, the same
// in every locale.
struct ErrnoText {
    char text[96];
};
ErrnoText describe_errno(int error);

// Why io_uring cannot serve this process, as a short sentence; empty when it
// can. Probed once per process; quorvelin_uring_force_unavailable overrides it.
std::string_view uring_unavailable_reason();

}  // namespace quorvelin::platform
