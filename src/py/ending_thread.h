// Python 3.12 and 3.13 end a daemon thread that tries to take the interpreter lock back
// during finalization with pthread_exit, which unwinds through whatever C++ frames
// are on its stack. Our code takes the lock back (close's wait) and runs Python code
// (create_future, set_result), so that unwinding can start inside it; the binding
// library's catch-all, or a destructor, would turn it into a crash of the exit.
// Such a thread is parked for good instead, as later Python versions do; the
// process's exit ends it. It holds no native lock when it parks: none is ever held
// while Python runs or while the interpreter lock is awaited.
#pragma once

#include <cxxabi.h>

namespace quorvelin::py {

[[noreturn]] void park_ending_thread();

// The unwinding carries no exception object, so the handler's reference is bound to
// none: the catch is the documented way to meet it, not a read of null.
template <typename Body>
__attribute__((no_sanitize("undefined"))) decltype(auto) ending_thread_parks(Body &&body) {
    try {
        return body();
    } catch (abi::__forced_unwind &) {
        // Caught by its own type: asking a catch-all for the exception's type reads
        // a C++ header that this unwinding does not have (not null in 3.12's threads).
        park_ending_thread();
    }
}

}  // namespace quorvelin::py
