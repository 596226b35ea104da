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

template <typename Body>
decltype(auto) ending_thread_parks(Body &&body) {
    try {
        return body();
    } catch (...) {
        // That unwinding (abi::__forced_unwind) carries no C++ exception type; matching
        // it by this test rather than by a catch clause binds no reference to it.
        if (!abi::__cxa_current_exception_type()) {
            park_ending_thread();
        }
        throw;
    }
}

}  // namespace quorvelin::py
