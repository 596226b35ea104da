// The per-loop states: creation on first use, the workers' wait time-out, the
// due-batch flush and their discarding at shutdown.
#include <algorithm>
#include <stdexcept>

#include "config/config.h"
#include "py/interpreter_lock.h"
#include "engine/iocp_manager.h"
#include "engine/loop_state.h"

namespace {

BatchSettings batch_settings() {
    const ConfigRecord config = Config::instance().snapshot();
    return {config.iocp_batch_size, config.adaptive_batch, config.adaptive_target_latency_us};
}

}  // namespace

// The new state is built between two locked steps, because building it calls
// Python; when another thread got there first its state wins and ours is dropped.
LoopState *IocpManager::loop_state_for(PyObject *loop) {
    {
        std::lock_guard lock(loop_states_lock_);
        if (loop_states_closed_) {
            throw std::runtime_error("I/O engine is not running");
        }
        const auto found = loop_states_.find(loop);
        if (found != loop_states_.end()) {
            return found->second.get();
        }
    }
    auto created = std::make_unique<LoopState>(loop, batch_settings());
    std::lock_guard lock(loop_states_lock_);
    if (loop_states_closed_) {
        throw std::runtime_error("I/O engine is not running");
    }
    auto &slot = loop_states_[loop];
    if (!slot) {
        slot = std::move(created);
    }
    return slot.get();
}

std::uint32_t IocpManager::wait_timeout_ms() {
    std::uint32_t timeout = INFINITE;
    std::lock_guard lock(loop_states_lock_);
    for (const auto &entry : loop_states_) {
        timeout = std::min(timeout, entry.second->time_until_due_ms());
    }
    return timeout;
}

// States are only ever removed by shutdown, after the workers have been joined,
// so the pointers copied here stay valid without the lock.
void IocpManager::flush_due_loops() {
    thread_local std::vector<LoopState *> states;
    {
        std::lock_guard lock(loop_states_lock_);
        states.clear();
        for (const auto &entry : loop_states_) {
            states.push_back(entry.second.get());
        }
    }
    for (LoopState *state : states) {
        state->flush_if_due();
    }
}

// Each loop first gets what still waits for it: a drain queued now runs on the
// loop after its state is gone, on the delivery part it shares.
void IocpManager::discard_loop_states() {
    std::unordered_map<PyObject *, std::unique_ptr<LoopState>> states;
    {
        std::lock_guard lock(loop_states_lock_);
        loop_states_closed_ = true;
        states.swap(loop_states_);
    }
    InterpreterLockHold locked;
    for (const auto &entry : states) {
        entry.second->hand_over_remaining();
    }
    states.clear();
}
