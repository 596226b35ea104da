// Delivery of completed requests to the event loop that owns them, one of two
// ways. Straight to the loop (the default, for loops that offer add_reader):
// the loop's files report to its own port, which the loop watches, and its
// reader callback dispatches and settles on the loop's thread (loop_reaper.h).
// Through the engine: workers queue (setter, value) pairs and one
// call_soon_threadsafe(drain) per batch hands them to the loop's thread, where
// the drain calls every setter in order.
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/batch_tuning.h"
#include "engine/delivery_queue.h"
#include "engine/loop_reaper.h"
#include "platform/win32.h"

namespace quorvelin::engine {

class LoopStateRegistry;

// One per event loop on which a file was opened, made with its first file and
// kept while the loop lives and is open, so that a loop opening file after file
// keeps one port and one ring. Shared by the registry and the loop's sessions,
// and released with the interpreter lock held. It holds its loop only weakly:
// the registry lets it go when the loop closes (the loop drops the reader
// callback, which tells the registry) or dies (the weak reference's callback),
// once nothing of the loop is left (see finished). A loop that takes no weak
// reference is held, and its state goes with its last file. Every member
// function needs the interpreter lock except time_until_due_ms and
// awaits_loop, which the workers call while waiting without it.
struct LoopState {
    // Throws std::runtime_error("Failed to get call_soon_threadsafe from loop").
    // Watches the loop for its completions when the loop allows it
    // (see watch_loop); otherwise its results come through the engine's workers.
    // The registry is told when the loop closes or dies (it outlives the state).
    LoopState(PyObject *loop, const BatchSettings &settings, LoopStateRegistry &registry);
    LoopState(const LoopState &) = delete;
    LoopState &operator=(const LoopState &) = delete;
    ~LoopState();

    // Takes both references in every case; true when the batch is full.
    bool enqueue(PyObject *setter, PyObject *value);
    void schedule_if_pending();
    // A request whose future belongs to this loop went to the completion port.
    void request_pending() { outstanding_.fetch_add(1, std::memory_order_relaxed); }
    // The outcome of such a request (either reference may be null; both are
    // taken). The batch is handed over when full, and also when no other request
    // of the loop is left to join it: a program awaiting one request at a time
    // would otherwise wait out the flush delay on every request.
    void take_result(PyObject *setter, PyObject *value);
    // The outcome of a request that never went to the port, handed over at once
    // (either reference may be null; both are taken).
    void deliver(PyObject *setter, PyObject *value);
    // The outcome of a request at the port, settled at once when the loop's own
    // reader callback is running (then nothing waits in the queue), else handed
    // over as take_result does. Takes both references (either may be null).
    void settle_now_or_take(PyObject *setter, PyObject *value);
    // The loop's first file since it was idle also gives the port a ring again
    // when the thread that owned the last one ended.
    void file_opened();
    void file_closed() { --files_; }
    // No open file, no request at the port and no result waiting.
    bool unused() const;
    // Unused, and its loop closed or gone (or held, for a loop that takes no
    // weak reference), where the state may go (releasable).
    bool finished();
    // The loop's address, the registry's key; only compared, never followed.
    PyObject *loop() const { return loop_key_; }
    // The loop's reader callback holds this reaper: it is this state's.
    bool watches_through(const LoopReaper *reaper) const { return reaper_.get() == reaper; }
    // The weak reference whose callback reports the loop's death is this state's.
    bool refers_through(PyObject *weak_reference) const {
        return loop_ref_.ptr() == weak_reference;
    }
    // The port the loop's files report to when the loop reaps it itself; null
    // when the engine's workers deliver.
    HANDLE own_port() const { return reaper_ ? reaper_->port() : nullptr; }
    // A state watching its loop may only go where removing the reader is safe
    // (the loop's own thread, a loop not running) or needless (a closed loop).
    bool releasable();
    // Something waits that only the loop takes: packets at its own port, or a
    // drain queued on it. Called by the workers without the interpreter lock.
    bool awaits_loop() const {
        return (reaper_ && outstanding_.load(std::memory_order_relaxed) > 0) ||
               delivery_->drain_queued();
    }
    // A closed loop never calls back, and dropped the drains queued on it: its
    // port is emptied by the caller instead, and the results are released.
    void reap_if_loop_closed();
    // The loop's port is emptied by the calling thread (the process is exiting).
    void reap_here();
    void flush_if_due();
    std::uint32_t time_until_due_ms();
    // Last hand-over before the engine stops: what waits goes to a running
    // loop; a closed loop's results are released.
    void hand_over_remaining();

private:
    void schedule();
    void retire();
    void refer_to_loop(PyObject *loop, LoopStateRegistry &registry);
    // A new reference to the loop, or null once it is gone.
    nanobind::object loop_object() const;
    bool loop_is_closed();
    bool on_loop_thread_or_idle();
    void watch_loop(PyObject *loop, LoopStateRegistry &registry);
    void stop_watching();
    bool settled_by_reaper() const { return reaper_ && reaper_->reaping(); }

    PyObject *const loop_key_;
    // The weak reference's callback takes the state out of the registry before
    // the loop's memory can be reused for another loop at the same address.
    nanobind::object loop_ref_;
    nanobind::object loop_held_;  // only a loop that takes no weak reference
    std::shared_ptr<DeliveryQueue> delivery_;
    nanobind::object drain_callable_;  // shares delivery_ with every drain queued on the loop
    bool failure_reported_ = false;    // interpreter lock: one printed hand-over error per loop
    // Changed under the interpreter lock; read by the workers without it.
    std::atomic<std::uint64_t> outstanding_{0};  // this loop's requests still at the port
    std::uint64_t files_ = 0;                    // interpreter lock: registered files of this loop
    std::shared_ptr<LoopReaper> reaper_;  // shared with the reader callback; null: engine delivery
};

}  // namespace quorvelin::engine
