#include "engine/loop_state.h"

#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "config/config.h"
#include "platform/ring_attachment.h"
#include "pools/monotonic_clock.h"
#include "py/calls.h"
#include "py/ending_thread.h"
#include "py/interpreter_lock.h"
#include "py/py_globals.h"

namespace quorvelin::engine {

namespace nb = nanobind;

namespace {

std::int64_t steady_clock_ns() {
    return static_cast<std::int64_t>(pools::monotonic_ns());
}

platform::RingSettings ring_settings() {
    const config::ConfigRecord settings = config::Config::instance().snapshot();
    return {settings.io_uring_queue_depth, settings.io_uring_sqpoll, settings.io_worker_count};
}

}  // namespace

LoopState::LoopState(PyObject *loop, const BatchSettings &settings) {
    PyObject *method = py::py_globals.call_soon_threadsafe != nullptr
                           ? PyObject_GetAttr(loop, py::py_globals.call_soon_threadsafe)
                           : nullptr;
    if (method == nullptr) {
        PyErr_Clear();
        throw std::runtime_error("Failed to get call_soon_threadsafe from loop");
    }
    call_soon_threadsafe_ = nb::steal(method);
    loop_ = nb::borrow(loop);
    delivery_ = std::make_shared<DeliveryQueue>(settings);
    try {
        drain_callable_ = nb::cpp_function(
            [queue = delivery_] { py::ending_thread_parks([&] { queue->drain(); }); },
            nb::name("drain"));
    } catch (const nb::python_error &) {
        // Reported like the other failures to set up a loop: the opener still owns its handle.
        throw std::runtime_error("Failed to create the drain callable for the loop");
    }
    watch_loop();
}

// A state is made by a file opening on its running loop, so on the loop's own
// thread, where its readers may change. QUORVELIN_DELIVERY=engine keeps the
// workers' way; so do a loop without readers (NotImplementedError) and a port
// that cannot be made.
void LoopState::watch_loop() {
    const char *choice = std::getenv("QUORVELIN_DELIVERY");
    if (choice != nullptr && std::string_view(choice) == "engine") {
        return;
    }
    try {
        auto reaper = std::make_shared<LoopReaper>(delivery_);
        // Without a ring (refused, or QUORVELIN_BACKEND=thread_pool) the pool serves the loop.
        static_cast<void>(platform::attach_ring(reaper->port(), ring_settings()));
        nb::object callback =
            nb::cpp_function([reaper] { py::ending_thread_parks([&] { reaper->reap(); }); },
                             nb::name("reap_completions"));
        nb::object remove = loop_.attr("remove_reader");
        loop_.attr("add_reader")(reaper->wake_descriptor(), callback);
        remove_reader_ = std::move(remove);
        reaper_ = std::move(reaper);
    } catch (const std::exception &) {
        // A Python error caught here is dropped with its exception object.
    }
}

// Only where the loop's readers may change: the loop is gone, or this is its
// thread, or it is not running. Otherwise the loop keeps the callback, and with
// it the port, alive; a late call finds nothing or dispatches what came.
void LoopState::stop_watching() {
    if (!reaper_) {
        return;
    }
    if (!loop_is_closed() && on_loop_thread_or_idle()) {
        PyObject *descriptor = PyLong_FromLong(reaper_->wake_descriptor());
        PyObject *done =
            descriptor != nullptr ? py::call_one(remove_reader_.ptr(), descriptor) : nullptr;
        if (done == nullptr) {
            PyErr_Clear();
        } else {
            reaper_->close();  // the loop may keep the callback until its next iteration
        }
        Py_XDECREF(done);
        Py_XDECREF(descriptor);
    }
    remove_reader_.reset();
    reaper_.reset();
}

// Without the interpreter lock (a thread unwinding as Python 3.12 and 3.13 end it
// during finalization) or once the interpreter is gone, the Python references
// are left alone: touching them then would crash the exit.
LoopState::~LoopState() {
    if (!Py_IsInitialized() || !py::holds_interpreter_lock()) {
        loop_.release();
        call_soon_threadsafe_.release();
        drain_callable_.release();
        remove_reader_.release();
        static_cast<void>(new std::shared_ptr<DeliveryQueue>(std::move(delivery_)));
        static_cast<void>(new std::shared_ptr<LoopReaper>(std::move(reaper_)));
        return;
    }
    stop_watching();
    delivery_->discard_unless_drain_queued();
}

bool LoopState::enqueue(PyObject *setter, PyObject *value) {
    return delivery_->enqueue(setter, value, steady_clock_ns());
}

void LoopState::take_result(PyObject *setter, PyObject *value) {
    const bool full = enqueue(setter, value);
    std::uint64_t left = outstanding_.load(std::memory_order_relaxed);
    if (left > 0) {
        left = outstanding_.fetch_sub(1, std::memory_order_relaxed) - 1;
    }
    // The reader callback hands its whole batch over when it ends.
    if (settled_by_reaper()) {
        return;
    }
    if (full || left == 0) {
        schedule_if_pending();
    }
}

// Handed over at once: these outcomes (closes, cancellations) are rare, and may
// come from a thread no worker waits for.
void LoopState::settle_now_or_take(PyObject *setter, PyObject *value) {
    if (!settled_by_reaper() || setter == nullptr || value == nullptr) {
        take_result(setter, value);
        return;
    }
    outstanding_.fetch_sub(1, std::memory_order_relaxed);
    PyObject *returned = py::call_one(setter, value);
    if (returned == nullptr) {
        PyErr_Clear();  // a future cancelled meanwhile: nobody waits for it
    }
    Py_XDECREF(returned);
    Py_DECREF(setter);
    Py_DECREF(value);
}

void LoopState::deliver(PyObject *setter, PyObject *value) {
    enqueue(setter, value);
    if (!settled_by_reaper()) {
        schedule_if_pending();
    }
}

bool LoopState::unused() const {
    return files_ == 0 && outstanding_.load(std::memory_order_relaxed) == 0 &&
           delivery_->nothing_unscheduled();
}

bool LoopState::releasable() {
    return !reaper_ || loop_is_closed() || on_loop_thread_or_idle();
}

void LoopState::reap_if_loop_closed() {
    if (!awaits_loop() || !loop_is_closed()) {
        return;
    }
    if (reaper_) {
        reaper_->dispatch_waiting();
    }
    retire();
}

void LoopState::reap_here() {
    if (reaper_) {
        reaper_->dispatch_waiting();
    }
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
    PyObject *handle = py::call_one(call_soon_threadsafe_.ptr(), drain_callable_.ptr());
    if (handle != nullptr) {
        Py_DECREF(handle);
        return;
    }
    // A closed loop never runs another callback and its futures can never be
    // awaited: its results are released quietly, and the state stops trying.
    // Any other refusal is reported, once per loop.
    PyObject *error = PyErr_GetRaisedException();
    if (loop_is_closed()) {
        Py_XDECREF(error);
        retire();
        return;
    }
    if (!failure_reported_) {
        failure_reported_ = true;
        PyErr_SetRaisedException(error);
        PyErr_Print();
    } else {
        Py_XDECREF(error);
    }
    delivery_->drain_not_queued(steady_clock_ns());
}

// A closed loop never runs another callback: its results are released once and
// the state stops trying.
void LoopState::retire() {
    std::vector<PendingResult> waiting = delivery_->retire();
    release_results(waiting);
}

bool LoopState::on_loop_thread_or_idle() {
    PyObject *running = PyObject_CallNoArgs(py::py_globals.running_loop_or_none);
    if (running == nullptr) {
        PyErr_Clear();
        return false;
    }
    const bool here = running == loop_.ptr();
    Py_DECREF(running);
    if (here) {
        return true;
    }
    PyObject *busy = PyObject_CallMethod(loop_.ptr(), "is_running", nullptr);
    const int truth = busy != nullptr ? PyObject_IsTrue(busy) : -1;
    Py_XDECREF(busy);
    if (truth < 0) {
        PyErr_Clear();
        return false;
    }
    return truth == 0;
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

}  // namespace quorvelin::engine
