#include "engine/loop_state.h"

#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "config/config.h"
#include "engine/loop_state_registry.h"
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

// The reader callback owns the loop's port with the state; when the loop drops
// it (closing, it lets go of its readers), the registry takes the port over and
// learns that the state may go. A move leaves nothing to report.
class ReaderHold {
public:
    ReaderHold(std::shared_ptr<LoopReaper> reaper, LoopStateRegistry &registry, PyObject *loop)
        : reaper_(std::move(reaper)), registry_(&registry), loop_(loop) {}
    ReaderHold(ReaderHold &&) noexcept = default;
    ReaderHold &operator=(ReaderHold &&) = delete;
    ReaderHold(const ReaderHold &) = delete;
    ReaderHold &operator=(const ReaderHold &) = delete;
    ~ReaderHold() {
        if (reaper_) {
            registry_->reader_dropped(loop_, std::move(reaper_));
        }
    }
    void reap() const { reaper_->reap(); }

private:
    std::shared_ptr<LoopReaper> reaper_;
    LoopStateRegistry *registry_;
    PyObject *loop_;
};

}  // namespace

LoopState::LoopState(PyObject *loop, const BatchSettings &settings, LoopStateRegistry &registry)
    : loop_key_(loop) {
    PyObject *method = py::py_globals.call_soon_threadsafe != nullptr
                           ? PyObject_GetAttr(loop, py::py_globals.call_soon_threadsafe)
                           : nullptr;
    if (method == nullptr) {
        PyErr_Clear();
        throw std::runtime_error("Failed to get call_soon_threadsafe from loop");
    }
    Py_DECREF(method);  // looked up again at each hand-over: a bound method would hold the loop
    delivery_ = std::make_shared<DeliveryQueue>(settings);
    try {
        drain_callable_ = nb::cpp_function(
            [queue = delivery_] { py::ending_thread_parks([&] { queue->drain(); }); },
            nb::name("drain"));
        refer_to_loop(loop, registry);
    } catch (const nb::python_error &) {
        // Reported like the other failures to set up a loop: the opener still owns its handle.
        throw std::runtime_error("Failed to create the drain callable for the loop");
    }
    watch_loop(loop, registry);
}

// A loop that dies unclosed (its thread ended, say) takes its state with it.
void LoopState::refer_to_loop(PyObject *loop, LoopStateRegistry &registry) {
    nb::object gone = nb::cpp_function(
        [&registry, loop](nb::object weak_reference) {
            registry.loop_gone(loop, weak_reference.ptr());
        },
        nb::name("loop_gone"));
    PyObject *reference = PyWeakref_NewRef(loop, gone.ptr());
    if (reference == nullptr) {
        PyErr_Clear();
        loop_held_ = nb::borrow(loop);
        return;
    }
    loop_ref_ = nb::steal(reference);
}

nb::object LoopState::loop_object() const {
    if (loop_held_.is_valid()) {
        return loop_held_;
    }
    PyObject *loop = PyObject_CallNoArgs(loop_ref_.ptr());
    if (loop == nullptr) {
        PyErr_Clear();
        return {};
    }
    nb::object found = nb::steal(loop);
    return found.is_none() ? nb::object() : found;
}

// A state is made by a file opening on its running loop, so on the loop's own
// thread, where its readers may change. QUORVELIN_DELIVERY=engine keeps the
// workers' way; so do a loop without readers (NotImplementedError) and a port
// that cannot be made.
void LoopState::watch_loop(PyObject *loop, LoopStateRegistry &registry) {
    const char *choice = std::getenv("QUORVELIN_DELIVERY");
    if (choice != nullptr && std::string_view(choice) == "engine") {
        return;
    }
    try {
        auto reaper = std::make_shared<LoopReaper>(delivery_);
        // Without a ring (refused, or QUORVELIN_BACKEND=thread_pool) the pool serves the loop.
        static_cast<void>(platform::attach_ring(reaper->port(), ring_settings()));
        nb::object callback = nb::cpp_function(
            [hold = ReaderHold(reaper, registry, loop_key_)] {
                py::ending_thread_parks([&] { hold.reap(); });
            },
            nb::name("reap_completions"));
        nb::handle(loop).attr("add_reader")(reaper->wake_descriptor(), callback);
        reaper_ = std::move(reaper);
    } catch (const std::exception &) {
        // A Python error caught here is dropped with its exception object.
    }
}

void LoopState::file_opened() {
    if (files_++ == 0 && reaper_) {
        static_cast<void>(platform::attach_ring(reaper_->port(), ring_settings()));
    }
}

// Only where the loop's readers may change: the loop is gone, or this is its
// thread, or it is not running. Otherwise the loop keeps the callback, and with
// it the port, alive; a late call finds nothing or dispatches what came.
void LoopState::stop_watching() {
    if (!reaper_) {
        return;
    }
    nb::object loop = loop_object();
    if (loop.is_valid() && !loop_is_closed() && on_loop_thread_or_idle()) {
        PyObject *descriptor = PyLong_FromLong(reaper_->wake_descriptor());
        PyObject *done =
            descriptor != nullptr
                ? py::call_method_one(loop.ptr(), py::py_globals.remove_reader, descriptor)
                : nullptr;
        if (done == nullptr) {
            PyErr_Clear();
        } else {
            reaper_->close();  // the loop may keep the callback until its next iteration
        }
        Py_XDECREF(done);
        Py_XDECREF(descriptor);
    }
    reaper_.reset();
}

LoopState::~LoopState() {
    if (!Py_IsInitialized() || !py::holds_interpreter_lock()) {
        loop_ref_.release();
        loop_held_.release();
        drain_callable_.release();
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

bool LoopState::finished() {
    return unused() && (loop_held_.is_valid() || loop_is_closed()) && releasable();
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
    nb::object loop = loop_object();
    PyObject *handle =
        loop.is_valid() ? py::call_method_one(loop.ptr(), py::py_globals.call_soon_threadsafe,
                                              drain_callable_.ptr())
                        : nullptr;
    if (handle != nullptr) {
        Py_DECREF(handle);
        return;
    }
    // A closed loop never runs another callback and its futures can never be
    // awaited: its results are released quietly, and the state stops trying.
    // Any other refusal is reported, once per loop.
    PyObject *error = loop.is_valid() ? PyErr_GetRaisedException() : nullptr;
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
    const nb::object loop = loop_object();
    if (!loop.is_valid()) {
        return true;  // a loop that is gone runs nothing
    }
    PyObject *running = PyObject_CallNoArgs(py::py_globals.running_loop_or_none);
    if (running == nullptr) {
        PyErr_Clear();
        return false;
    }
    const bool here = running == loop.ptr();
    Py_DECREF(running);
    if (here) {
        return true;
    }
    PyObject *busy = PyObject_CallMethod(loop.ptr(), "is_running", nullptr);
    const int truth = busy != nullptr ? PyObject_IsTrue(busy) : -1;
    Py_XDECREF(busy);
    if (truth < 0) {
        PyErr_Clear();
        return false;
    }
    return truth == 0;
}

// A loop that is gone counts as closed.
bool LoopState::loop_is_closed() {
    const nb::object loop = loop_object();
    if (!loop.is_valid()) {
        return true;
    }
    PyObject *closed = PyObject_CallMethod(loop.ptr(), "is_closed", nullptr);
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
