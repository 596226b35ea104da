// Delivery of completed requests to the event loop that owns them. Workers
// queue (setter, value) pairs; one call_soon_threadsafe(drain) per batch hands
// them to the loop's thread, where the drain calls every setter in order.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/batch_tuning.h"

struct PendingResult {
    PyObject *setter;  // strong reference: the future's set_result or set_exception
    PyObject *value;   // strong reference
};

// The part of a loop's state that its drain callable shares: a drain queued on
// the loop can run after the LoopState is gone and still finds this alive.
// Never calls Python or drops a reference while `mutex_` is held.
class DeliveryQueue {
public:
    explicit DeliveryQueue(const BatchSettings &settings) : tuning_(settings) {}
    DeliveryQueue(const DeliveryQueue &) = delete;
    DeliveryQueue &operator=(const DeliveryQueue &) = delete;
    ~DeliveryQueue();  // interpreter lock held: releases what was never delivered

    // Takes both references in every case; true when the batch is full.
    bool enqueue(PyObject *setter, PyObject *value, std::int64_t now_ns);
    // Marks a drain as queued when results wait and none is queued yet; true
    // when the caller must now schedule it.
    bool claim_drain();
    // As claim_drain, but only for a batch that has waited its delay.
    bool claim_drain_if_due(std::int64_t now_ns);
    // The hand-over failed: nothing is queued, the batch waits another delay.
    void drain_not_queued(std::int64_t now_ns);
    // The loop is gone for good: later results are released, not queued.
    // Returns what waited, for the caller to release with the interpreter lock.
    std::vector<PendingResult> retire();
    // Releases what waits unless a queued drain will deliver it.
    void discard_unless_drain_queued();
    std::uint32_t time_until_due_ms(std::int64_t now_ns);
    // Body of the drain callable, on the loop's thread.
    void drain();

private:
    std::mutex mutex_;  // guards every field below
    std::vector<PendingResult> pending_results_;
    bool scheduled_ = false;  // a drain is queued on the loop and has not started
    bool retired_ = false;
    BatchTuning tuning_;
};

// Releases pairs with the interpreter lock held.
void release_results(std::vector<PendingResult> &results);

// One per event loop on which a file was registered; owned by IocpManager until
// shutdown. Every member function needs the interpreter lock except
// time_until_due_ms, which the workers call while waiting without it.
struct LoopState {
    // Throws std::runtime_error("Failed to get call_soon_threadsafe from loop").
    LoopState(PyObject *loop, const BatchSettings &settings);
    LoopState(const LoopState &) = delete;
    LoopState &operator=(const LoopState &) = delete;
    ~LoopState();

    // Takes both references in every case; true when the batch is full.
    bool enqueue(PyObject *setter, PyObject *value);
    void schedule_if_pending();
    void flush_if_due();
    std::uint32_t time_until_due_ms();
    // Last hand-over before the engine stops: what waits goes to a running
    // loop; a closed loop's results are released.
    void hand_over_remaining();

private:
    void schedule();
    void retire();
    bool loop_is_closed();

    nanobind::object loop_;  // keeps the loop's address from being reused while the state lives
    nanobind::object call_soon_threadsafe_;
    std::shared_ptr<DeliveryQueue> delivery_;
    nanobind::object drain_callable_;  // shares delivery_ with every drain queued on the loop
    bool failure_reported_ = false;  // interpreter lock: one printed hand-over error per loop
};
