// The per-loop delivery states, one per event loop on which a file was
// registered, kept until the loop closes or dies (loop_state.h).
//
// `lock_` guards the map (and the dropped readers) and may be followed by one LoopState's own mutex (the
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

#include "platform/win32.h"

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
    // longer used and of the readers their loops dropped. Requires the
    // interpreter lock.
    void flush_due();
    // Where reader_dropped wakes the workers: their port (set when they start).
    void set_wake_port(HANDLE port) { wake_port_ = port; }
    // Empties every port that a loop reaps itself, on the calling thread (the
    // process is exiting and the loops may never run again). Interpreter lock.
    void reap_all_here();
    // Lets go of the loop's state when it is finished (LoopState::finished).
    // Requires the interpreter lock.
    void release_if_finished(const std::shared_ptr<LoopState> &state);
    // The loop dropped the reader callback holding `reaper` (it closed, or is
    // being collected): the workers let go of the reaper, and of the loop's state
    // if nothing of the loop is left, once they hold the interpreter lock. By
    // then the loop has stopped polling the port's eventfd: uvloop drops a
    // reader's callback before it does. Interpreter lock.
    void reader_dropped(PyObject *loop, std::shared_ptr<LoopReaper> reaper);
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
    struct DroppedReader {
        PyObject *loop;
        std::shared_ptr<LoopReaper> reaper;
    };

    std::vector<std::shared_ptr<LoopState>> snapshot();
    std::shared_ptr<LoopState> find(PyObject *loop);
    void let_go_of_dropped_readers();

    std::mutex lock_;  // guards states_ and discarded_
    std::unordered_map<PyObject *, std::shared_ptr<LoopState>> states_;  // keyed by loop address
    std::vector<DroppedReader> dropped_readers_;
    bool discarded_ = false;
    HANDLE wake_port_ = nullptr;  // written at start, before any file is admitted
    std::atomic<bool> forsaken_{false};
};

}  // namespace quorvelin::engine
