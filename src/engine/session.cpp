#include "engine/session.h"

// The last owner drops the references with the interpreter lock held. Without it
// (a thread unwinding as Python 3.13 ends it during finalization), or once the
// interpreter is gone, they are left alone: touching them then would crash the exit.
Session::~Session() {
    if (!Py_IsInitialized() || !PyGILState_Check()) {
        return;
    }
    Py_XDECREF(create_future);
    Py_XDECREF(loop);
}
