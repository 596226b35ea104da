// The per-loop delivery states, one per event loop on which a file was
// registered, kept until the loop closes or dies (loop_state.h).
//
// `lock_` guards the map and may be followed by one LoopState's own mutex (the
// workers' wait time-out); it is never held while Python runs, and never
// together with the session table's lock.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace quorvelin::engine {

struct LoopState;
class LoopReaper;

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
    // Lets go of the loop's state when it is finished (LoopState::finished).
    // Requires the interpreter lock.
    void release_if_finished(const std::shared_ptr<LoopState> &state);
    // The loop dropped the reader callback holding `reaper` (it closed): its
    // state goes if nothing of the loop is left. Interpreter lock; keeps any
    // Python error that is set.
    void reader_dropped(PyObject *loop, const LoopReaper *reaper);
    // The loop is dying (the callback of `weak_reference`): its state leaves the
    // table before the loop's address can name another loop. Interpreter lock.
    void loop_gone(PyObject *loop, PyObject *weak_reference);
    // In a child made by fork, for the parent's registry left in it: the loops'
    // callbacks that still reach it do nothing (its lock may have no owner here).
    void forsake() { forsaken_.store(true, std::memory_order_relaxed); }
    // Hands each loop what still waits for it, then destroys every state; later
    // state_for calls throw. Requires that no worker runs any more.
    void discard_all();

private:
    std::vector<std::shared_ptr<LoopState>> snapshot();
    std::shared_ptr<LoopState> find(PyObject *loop);

    std::mutex lock_;  // guards states_ and discarded_
    std::unordered_map<PyObject *, std::shared_ptr<LoopState>> states_;  // keyed by loop address
    bool discarded_ = false;
    std::atomic<bool> forsaken_{false};
};

}  // namespace quorvelin::engine
