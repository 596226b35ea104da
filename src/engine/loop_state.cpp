#include "engine/loop_state.h"

#include <stdexcept>
#include <utility>

#include "module/py_globals.h"
#include "pools/monotonic_clock.h"

namespace nb = nanobind;

namespace {

std::int64_t steady_clock_ns() { return static_cast<std::int64_t>(monotonic_ns()); }

}  // namespace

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
        scheduled_ = false;
        tuning_.close_batch();
    }
    for (const PendingResult &result : batch) {
        PyObject *returned = PyObject_CallOneArg(result.setter, result.value);
        if (returned != nullptr) {
            Py_DECREF(returned);
        } else if (py_globals.InvalidStateError != nullptr &&
                   PyErr_ExceptionMatches(py_globals.InvalidStateError)) {
            PyErr_Clear();  // the future was already done (cancelled): its result is dropped
        } else {
            PyErr_Print();
        }
    }
    release_results(batch);
}

LoopState::LoopState(PyObject *loop, const BatchSettings &settings) {
    PyObject *method = py_globals.call_soon_threadsafe != nullptr
                           ? PyObject_GetAttr(loop, py_globals.call_soon_threadsafe)
                           : nullptr;
    if (method == nullptr) {
        PyErr_Clear();
        throw std::runtime_error("Failed to get call_soon_threadsafe from loop");
    }
    call_soon_threadsafe_ = nb::steal(method);
    loop_ = nb::borrow(loop);
    delivery_ = std::make_shared<DeliveryQueue>(settings);
    try {
        drain_callable_ = nb::cpp_function([queue = delivery_] { queue->drain(); }, nb::name("drain"));
    } catch (const nb::python_error &) {
        // Reported like the other failures to set up a loop: the opener still owns its handle.
        throw std::runtime_error("Failed to create the drain callable for the loop");
    }
}

LoopState::~LoopState() {
    if (Py_IsInitialized()) {
        delivery_->discard_unless_drain_queued();
    }
}

bool LoopState::enqueue(PyObject *setter, PyObject *value) {
    return delivery_->enqueue(setter, value, steady_clock_ns());
}

void LoopState::schedule_if_pending() {
    if (delivery_->claim_drain()) {
        schedule();
    }
}

void LoopState::flush_if_due() {
    if (delivery_->claim_drain_if_due(steady_clock_ns())) {
        schedule();
    }
}

std::uint32_t LoopState::time_until_due_ms() {
    return delivery_->time_until_due_ms(steady_clock_ns());
}

void LoopState::hand_over_remaining() {
    if (!delivery_->claim_drain()) {
        return;
    }
    if (loop_is_closed()) {
        retire();
    } else {
        schedule();
    }
}

void LoopState::schedule() {
    PyObject *handle = PyObject_CallOneArg(call_soon_threadsafe_.ptr(), drain_callable_.ptr());
    if (handle != nullptr) {
        Py_DECREF(handle);
        return;
    }
    if (!failure_reported_) {
        failure_reported_ = true;
        PyErr_Print();
    } else {
        PyErr_Clear();
    }
    if (loop_is_closed()) {
        retire();
    } else {
        delivery_->drain_not_queued(steady_clock_ns());
    }
}

// A closed loop never runs another callback: its results are released once and
// the state stops trying.
void LoopState::retire() {
    std::vector<PendingResult> waiting = delivery_->retire();
    release_results(waiting);
}

bool LoopState::loop_is_closed() {
    PyObject *closed = PyObject_CallMethod(loop_.ptr(), "is_closed", nullptr);
    if (closed == nullptr) {
        PyErr_Clear();
        return false;
    }
    const int truth = PyObject_IsTrue(closed);
    Py_DECREF(closed);
    if (truth < 0) {
        PyErr_Clear();
        return false;
    }
    return truth == 1;
}
