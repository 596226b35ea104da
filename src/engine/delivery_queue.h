// The results waiting for one event loop, and the drain that hands them to it
// on the loop's own thread.
#pragma once

#include <Python.h>

#include <cstdint>
#include <vector>

#include "engine/batch_tuning.h"
#include "platform/mutex.h"

namespace quorvelin::engine {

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
    bool empty();
    // Nothing waits, or a queued drain will deliver all that does (it shares this
    // queue, so the loop's state may go before it runs).
    bool nothing_unscheduled();
    // A drain is queued on the loop and has not started: a loop closed meanwhile
    // dropped it without running it.
    bool drain_queued();
    // Body of the drain callable, on the loop's thread.
    void drain();

private:
    platform::Mutex mutex_;
    std::vector<PendingResult> pending_results_ GUARDED_BY(mutex_);
    // A drain is queued on the loop and has not started.
    bool scheduled_ GUARDED_BY(mutex_) = false;
    bool retired_ GUARDED_BY(mutex_) = false;
    BatchTuning tuning_ GUARDED_BY(mutex_);
};

// Releases pairs with the interpreter lock held.
void release_results(std::vector<PendingResult> &results);

}  // namespace quorvelin::engine
