// The per-loop delivery states, one per event loop on which a file was registered.
//
// `lock_` guards the map and may be followed by one LoopState's own mutex (the
// workers' wait time-out); it is never held while Python runs, and never
// together with the session table's lock.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace quorvelin::engine {

struct LoopState;

class LoopStateRegistry {
public:
    LoopStateRegistry();
    ~LoopStateRegistry();

    // The loop's state, created on first use. Requires the interpreter lock.
    // Throws std::runtime_error when the loop has no call_soon_threadsafe or the
    // registry has been discarded (the engine stopped).
    std::shared_ptr<LoopState> state_for(PyObject *loop);
    // Milliseconds until the earliest open batch is due (INFINITE when none).
    // Runs without the interpreter lock.
    std::uint32_t wait_timeout_ms();
    // Hands every due batch to its loop, and lets go of the states that are no
    // longer used. Requires the interpreter lock.
    void flush_due();
    // Empties every port that a loop reaps itself, on the calling thread (the
    // process is exiting and the loops may never run again). Interpreter lock.
    void reap_all_here();
    // Lets go of the loop's state when nothing of the loop is left. Requires the
    // interpreter lock.
    void release_if_unused(const std::shared_ptr<LoopState> &state);
    // Hands each loop what still waits for it, then destroys every state; later
    // state_for calls throw. Requires that no worker runs any more.
    void discard_all();

private:
    std::vector<std::shared_ptr<LoopState>> snapshot();

    std::mutex lock_;  // guards states_ and discarded_
    std::unordered_map<PyObject *, std::shared_ptr<LoopState>> states_;  // keyed by loop address
    bool discarded_ = false;
};

}  // namespace quorvelin::engine
