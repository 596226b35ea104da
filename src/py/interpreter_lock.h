// Scoped handling of the interpreter lock for code that may run on threads that
// hold it and on threads that do not (the console handler's).
#pragma once

#include <Python.h>

#include <optional>

#include "py/ending_thread.h"

namespace quorvelin::py {

// Callable with or without the interpreter lock, once runtime_queries_found()
// has said true (the import checks it): whether the calling thread holds the
// lock (PyGILState_Check), and whether the main interpreter is finalizing.
bool holds_interpreter_lock();
bool interpreter_finalizing();
bool runtime_queries_found();

// Releases the interpreter lock for its scope when the calling thread holds it.
class InterpreterLockRelease {
public:
    InterpreterLockRelease() : saved_(holds_interpreter_lock() ? PyEval_SaveThread() : nullptr) {}
    ~InterpreterLockRelease() {
        if (saved_ != nullptr) {
            PyEval_RestoreThread(saved_);
        }
    }
    InterpreterLockRelease(const InterpreterLockRelease &) = delete;
    InterpreterLockRelease &operator=(const InterpreterLockRelease &) = delete;

private:
    PyThreadState *saved_;
};

// Holds the interpreter lock for its scope, taking it if needed.
class InterpreterLockHold {
public:
    InterpreterLockHold() : state_(PyGILState_Ensure()) {}
    ~InterpreterLockHold() { PyGILState_Release(state_); }
    InterpreterLockHold(const InterpreterLockHold &) = delete;
    InterpreterLockHold &operator=(const InterpreterLockHold &) = delete;

private:
    PyGILState_STATE state_;
};


// Python may still be entered from any thread: it is initialised and not
// finalizing (a thread taking the lock during finalization would be stopped).
inline bool interpreter_usable() {
    return Py_IsInitialized() && !interpreter_finalizing();
}

// Holds the interpreter lock for its scope when the calling thread may take it:
// taken when missing and the interpreter is usable, nothing otherwise (held
// already, or the interpreter gone). For threads that may arrive without it.
class InterpreterLockIfUsable {
public:
    InterpreterLockIfUsable() {
        if (!holds_interpreter_lock() && interpreter_usable()) {
            locked_.emplace();
        }
    }
    InterpreterLockIfUsable(const InterpreterLockIfUsable &) = delete;
    InterpreterLockIfUsable &operator=(const InterpreterLockIfUsable &) = delete;

private:
    std::optional<InterpreterLockHold> locked_;
};

// Runs `body` (which must not throw) with the interpreter lock released when the
// calling thread holds it. A thread that Python ends while taking the lock back
// is parked rather than unwound through its callers (destructors among them).
template <typename Body>
void without_interpreter_lock(Body &&body) {
    PyThreadState *const saved = holds_interpreter_lock() ? PyEval_SaveThread() : nullptr;
    body();
    if (saved != nullptr) {
        ending_thread_parks([&] { PyEval_RestoreThread(saved); });
    }
}

}  // namespace quorvelin::py
