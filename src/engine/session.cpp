#include "engine/session.h"

#include "pools/handle_pool.h"
#include "py/interpreter_lock.h"

namespace quorvelin::engine {

// The last owner drops the references with the interpreter lock held. Without it
// (a thread unwinding as Python 3.12 and 3.13 end it in finalization), or once the
// interpreter is gone, they are left alone: touching them then would crash the exit.
// The loop's state holds Python references too: it is left alone with them.
Session::~Session() {
    if (!Py_IsInitialized() || !py::holds_interpreter_lock()) {
        static_cast<void>(new std::shared_ptr<LoopState>(std::move(loop_state)));
        return;
    }
    Py_XDECREF(close_future);
    Py_XDECREF(create_future);
    Py_XDECREF(loop);
}

// Both this decrement and the closer's claim are sequentially consistent: either
// this thread sees `open` at 0 and wakes the closer, or the closer sees `pending`
// at 0 and never waits.
void Session::request_finished() {
    if (pending.fetch_sub(1) == 1 && open.load() == 0) {
        std::lock_guard lock(idle_mutex_);
        idle_.notify_all();
    }
}

bool Session::claim_for_closing() {
    std::uint8_t expected = 1;
    return open.compare_exchange_strong(expected, 0);
}

HANDLE Session::take_owned_handle() {
    const HANDLE current = handle.exchange(INVALID_HANDLE_VALUE);
    if (current == INVALID_HANDLE_VALUE || !owns_handle) {
        return INVALID_HANDLE_VALUE;
    }
    if (!key.path.empty()) {
        pools::HandlePool::instance().discard_key(key);
    }
    return current;
}

void Session::release_handle() {
    const HANDLE current = take_owned_handle();
    if (current != INVALID_HANDLE_VALUE) {
        CloseHandle(current);
    }
}

void wait_until_settled(std::span<Session *const> sessions, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    py::without_interpreter_lock([&] {
        for (Session *session : sessions) {
            std::lock_guard lock(session->idle_mutex_);
            while (session->pending.load() > 0 &&
                   session->idle_.wait_until(session->idle_mutex_, deadline)) {
            }
        }
    });
}

void release_file_handle(HANDLE handle, const pools::HandleKey &key) {
    if (!key.path.empty()) {
        pools::HandlePool::instance().discard_key(key);
    }
    CloseHandle(handle);
}

}  // namespace quorvelin::engine
