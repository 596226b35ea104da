/*
 * Collects finished results from enqueue until one drain passes them to their futures.
 * `scheduled_` is the hand-over token: a claim sets it, and drain, drain_not_queued or retire
 * clears it, so at most one drain is owed at a time. Batches are swapped out under the mutex and
 * their references used or dropped after it is released, because Python code run by either could
 * come back into this queue.
 */
#include "engine/delivery_queue.h"

#include <new>

#include "py/calls.h"
#include "py/py_globals.h"

namespace quorvelin::engine {

void release_results(std::vector<PendingResult> &results) {
    for (PendingResult &result : results) {
        Py_DECREF(result.setter);
        Py_DECREF(result.value);
    }
    results.clear();
}

DeliveryQueue::~DeliveryQueue() {
    // After the interpreter is gone the references are left alone.
    if (Py_IsInitialized()) {
        release_results(pending_results_);
    }
}

bool DeliveryQueue::enqueue(PyObject *setter, PyObject *value, std::int64_t now_ns) {
    if (setter == nullptr || value == nullptr) {
        Py_XDECREF(setter);
        Py_XDECREF(value);
        return false;
    }
    // Stays false when the queue is retired or push_back runs out of memory; both references are
    // then dropped below, after the lock's scope has ended.
    bool queued = false;
    bool full = false;
    try {
        std::lock_guard lock(mutex_);
        if (!retired_) {
            tuning_.record_arrival(now_ns);
            pending_results_.push_back({setter, value});
            queued = true;
            tuning_.count_enqueue();
            full = tuning_.is_full(pending_results_.size());
        }
    } catch (const std::bad_alloc &) {
        queued = false;
    }
    if (!queued) {
        Py_DECREF(setter);
        Py_DECREF(value);
    }
    return full;
}

bool DeliveryQueue::claim_drain() {
    std::lock_guard lock(mutex_);
    if (pending_results_.empty() || scheduled_) {
        return false;
    }
    // With a limit of 64, enqueue reports a full batch for the 64th result and again for the 65th
    // if no drain has started; only the first claim returns true.
    scheduled_ = true;
    return true;
}

bool DeliveryQueue::claim_drain_if_due(std::int64_t now_ns) {
    std::lock_guard lock(mutex_);
    if (pending_results_.empty() || scheduled_ || !tuning_.is_due(now_ns)) {
        return false;
    }
    scheduled_ = true;
    return true;
}

void DeliveryQueue::drain_not_queued(std::int64_t now_ns) {
    std::lock_guard lock(mutex_);
    scheduled_ = false;
    // Retried after another delay rather than at every wake-up of the workers.
    tuning_.restart_delay(now_ns);
}

std::vector<PendingResult> DeliveryQueue::retire() {
    std::vector<PendingResult> waiting;
    std::lock_guard lock(mutex_);
    retired_ = true;
    scheduled_ = false;
    tuning_.close_batch();
    // The swap needs no allocation, so nothing can fail between marking the queue retired and
    // emptying it.
    waiting.swap(pending_results_);
    return waiting;
}

void DeliveryQueue::discard_unless_drain_queued() {
    std::vector<PendingResult> waiting;
    {
        std::lock_guard lock(mutex_);
        if (scheduled_) {
            return;
        }
        tuning_.close_batch();
        waiting.swap(pending_results_);
    }
    release_results(waiting);
}

bool DeliveryQueue::empty() {
    std::lock_guard lock(mutex_);
    return pending_results_.empty();
}

bool DeliveryQueue::nothing_unscheduled() {
    std::lock_guard lock(mutex_);
    return pending_results_.empty() || scheduled_;
}

bool DeliveryQueue::drain_queued() {
    std::lock_guard lock(mutex_);
    return scheduled_;
}

// A batch whose drain is already queued needs no timer: everything that arrives
// before the drain starts goes with it.
std::uint32_t DeliveryQueue::time_until_due_ms(std::int64_t now_ns) {
    std::lock_guard lock(mutex_);
    if (pending_results_.empty() || scheduled_) {
        return BatchTuning::no_deadline;
    }
    return tuning_.time_until_due_ms(now_ns);
}

void DeliveryQueue::drain() {
    std::vector<PendingResult> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(pending_results_);
        // Cleared before the setters run: a result arriving meanwhile opens a new batch and can
        // claim a drain of its own.
        scheduled_ = false;
        tuning_.close_batch();
    }
    for (const PendingResult &result : batch) {
        // Each failure is cleared or printed before the next call, so one bad future does not keep
        // the rest of the batch from being delivered.
        PyObject *returned = py::call_one(result.setter, result.value);
        if (returned != nullptr) {
            Py_DECREF(returned);
        } else if (py::py_globals.InvalidStateError != nullptr &&
                   PyErr_ExceptionMatches(py::py_globals.InvalidStateError)) {
            PyErr_Clear();  // the future was already done (cancelled): its result is dropped
        } else {
            PyErr_Print();
        }
    }
    release_results(batch);
}

}  // namespace quorvelin::engine
