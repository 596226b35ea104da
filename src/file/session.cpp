#include "file/session.h"

// The last owner drops the references with the interpreter lock held. After the
// interpreter is gone they are left alone: touching them then would crash exit.
Session::~Session() {
    if (!Py_IsInitialized()) {
        return;
    }
    Py_XDECREF(create_future);
    Py_XDECREF(loop);
}
