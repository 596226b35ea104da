// CPython 3.13 ends a daemon thread that asks for the interpreter lock while the
// interpreter is being finalized by unwinding its stack (pthread_exit). Any call
// into Python from a bound function can be that request, and the binding
// library's catch-all handler would swallow the unwind and crash. Bound entry
// points therefore stop the unwind here and park the thread for good, as the
// interpreter itself does from 3.14 on; the process is ending anyway.
#pragma once

#include <cxxabi.h>
#include <unistd.h>

template <typename Body>
decltype(auto) park_if_thread_exits(Body &&body) {
    try {
        return body();
    } catch (abi::__forced_unwind &) {
        for (;;)
            pause();
    }
}
