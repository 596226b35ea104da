#include "engine/loop_state_registry.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "config/config.h"
#include "engine/loop_state.h"
#include "platform/win32.h"
#include "py/interpreter_lock.h"

namespace quorvelin::engine {

namespace {

BatchSettings batch_settings() {
    const config::ConfigRecord settings = config::Config::instance().snapshot();
    return {settings.iocp_batch_size, settings.adaptive_batch, settings.adaptive_target_latency_us};
}

}  // namespace

LoopStateRegistry::LoopStateRegistry() = default;
LoopStateRegistry::~LoopStateRegistry() = default;

// The new state is built between two locked steps, because building it calls
// Python; when another thread got there first its state wins and ours is dropped.
std::shared_ptr<LoopState> LoopStateRegistry::state_for(PyObject *loop) {
    {
        std::lock_guard lock(lock_);
        if (discarded_) {
            throw std::runtime_error("I/O engine is not running");
        }
        const auto found = states_.find(loop);
        if (found != states_.end()) {
            return found->second;
        }
    }
    auto created = std::make_shared<LoopState>(loop, batch_settings(), *this);
    std::lock_guard lock(lock_);
    if (discarded_) {
        throw std::runtime_error("I/O engine is not running");
    }
    auto &slot = states_[loop];
    if (!slot) {
        slot = std::move(created);
    }
    return slot;
}

std::uint32_t LoopStateRegistry::wait_timeout_ms() {
    // A loop that closes with requests at its port never reaps them, nor runs a
    // drain queued on it: the workers look now and then, so that their records,
    // files and the loop are let go.
    constexpr std::uint32_t closed_loop_check_ms = 1000;
    std::uint32_t timeout = INFINITE;
    std::lock_guard lock(lock_);
    for (const auto &entry : states_) {
        timeout = std::min(timeout, entry.second->time_until_due_ms());
        if (entry.second->awaits_loop()) {
            timeout = std::min(timeout, closed_loop_check_ms);
        }
    }
    return timeout;
}

// The copies keep each state alive while its hand-over runs Python code, during
// which another thread may let go of the registry's pointer.
void LoopStateRegistry::flush_due() {
    let_go_of_dropped_readers();
    for (const auto &state : snapshot()) {
        state->reap_if_loop_closed();
        state->flush_if_due();
        release_if_finished(state);
    }
}

std::vector<std::shared_ptr<LoopState>> LoopStateRegistry::snapshot() {
    std::vector<std::shared_ptr<LoopState>> states;
    std::lock_guard lock(lock_);
    states.reserve(states_.size());
    for (const auto &entry : states_) {
        states.push_back(entry.second);
    }
    return states;
}

void LoopStateRegistry::reap_all_here() {
    for (const auto &state : snapshot()) {
        state->reap_here();
    }
}

void LoopStateRegistry::release_if_finished(const std::shared_ptr<LoopState> &state) {
    if (!state->finished()) {
        return;
    }
    std::shared_ptr<LoopState> released;
    std::lock_guard lock(lock_);
    const auto entry = states_.find(state->loop());
    if (entry != states_.end() && entry->second == state) {
        released = std::move(entry->second);
        states_.erase(entry);
    }
}

std::shared_ptr<LoopState> LoopStateRegistry::find(PyObject *loop) {
    std::lock_guard lock(lock_);
    const auto entry = states_.find(loop);
    return entry != states_.end() ? entry->second : nullptr;
}

// Nothing is released here: this runs inside the loop's own letting go of
// the reader, before uvloop stops polling the descriptor.
void LoopStateRegistry::reader_dropped(PyObject *loop, std::shared_ptr<LoopReaper> reaper) {
    if (forsaken_.load(std::memory_order_relaxed)) {
        return;  // the parent's state holds the reaper too: nothing closes in the child
    }
    {
        std::lock_guard lock(lock_);
        if (discarded_ || wake_port_ == nullptr) {
            return;  // the reaper goes now: no worker is left to wait for
        }
        dropped_readers_.push_back({loop, std::move(reaper)});
    }
    PostQueuedCompletionStatus(wake_port_, 0, 0, nullptr);  // wake-up: key 0, no overlapped
}

// A worker gets the interpreter lock only once the thread that dropped the
// reader gave it up, so after the loop stopped polling the port's eventfd.
void LoopStateRegistry::let_go_of_dropped_readers() {
    std::vector<DroppedReader> dropped;
    {
        std::lock_guard lock(lock_);
        dropped.swap(dropped_readers_);
    }
    for (const DroppedReader &reader : dropped) {
        const std::shared_ptr<LoopState> state = find(reader.loop);
        if (state && state->watches_through(reader.reaper.get())) {
            release_if_finished(state);
        }
    }
}

// What was in use stays with the sessions holding it; only the table's entry goes.
void LoopStateRegistry::loop_gone(PyObject *loop, PyObject *weak_reference) {
    if (forsaken_.load(std::memory_order_relaxed)) {
        return;
    }
    std::shared_ptr<LoopState> released;
    std::lock_guard lock(lock_);
    const auto entry = states_.find(loop);
    if (entry != states_.end() && entry->second->refers_through(weak_reference)) {
        released = std::move(entry->second);
        states_.erase(entry);
    }
}

// Each loop first gets what still waits for it: a drain queued now runs on the
// loop after its state is gone, on the delivery part it shares.
void LoopStateRegistry::discard_all() {
    std::unordered_map<PyObject *, std::shared_ptr<LoopState>> states;
    std::vector<DroppedReader> dropped;
    {
        std::lock_guard lock(lock_);
        discarded_ = true;
        states.swap(states_);
        dropped.swap(dropped_readers_);
    }
    py::InterpreterLockHold locked;
    for (const auto &entry : states) {
        entry.second->hand_over_remaining();
    }
    states.clear();
    dropped.clear();
}

}  // namespace quorvelin::engine
