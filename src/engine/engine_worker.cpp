// IocpManager, its workers: the body of the two worker threads.
//
// A worker waits on its port holding no lock at all: neither the interpreter
// lock nor any native lock. It takes the interpreter lock once per wake-up, for
// the whole batch, and takes native locks only briefly inside it.
#include <algorithm>
#include <exception>

#include "engine/dispatch.h"
#include "engine/iocp_manager.h"
#include "platform/ring_attachment.h"

namespace quorvelin::engine {

namespace {

// Keeps one Python thread state for the worker's whole life, without the lock,
// so that a wake-up only takes the lock instead of creating a thread state.
class WorkerThreadState {
public:
    WorkerThreadState() : outer_(PyGILState_Ensure()), saved_(PyEval_SaveThread()) {}
    ~WorkerThreadState() {
        PyEval_RestoreThread(saved_);
        PyGILState_Release(outer_);
    }
    WorkerThreadState(const WorkerThreadState &) = delete;
    WorkerThreadState &operator=(const WorkerThreadState &) = delete;

private:
    PyGILState_STATE outer_;
    PyThreadState *saved_;
};

}  // namespace

void IocpManager::run_worker(HANDLE port, std::vector<OVERLAPPED_ENTRY> entries) {
    WorkerThreadState thread_state;
    const auto capacity = static_cast<ULONG>(entries.size());
    // A loop's port can close while its ring still has requests in flight (a
    // close's deadline passed): the workers look again, at least once a second.
    constexpr DWORD ring_check_ms = 1000;
    bool rings_left = false;
    while (running()) {
        DWORD timeout = std::min(loop_states_.wait_timeout_ms(), close_wait_ms());
        if (rings_left) {
            timeout = std::min(timeout, ring_check_ms);
        }
        ULONG removed = 0;
        // A time-out or a failure is an empty wake-up: due batches still go out.
        GetQueuedCompletionStatusEx(port, entries.data(), capacity, &removed, timeout, FALSE);
        const PyGILState_STATE gil = PyGILState_Ensure();
        try {
            if (removed > 0) {
                dispatch_packets(entries.data(), removed);
            }
            expire_closes();
            loop_states_.flush_due();
        } catch (const std::exception &) {
            // Out of memory for bookkeeping: the next wake-up tries again.
        }
        PyGILState_Release(gil);
        rings_left = platform::close_rings_of_closed_ports();
    }
}

}  // namespace quorvelin::engine
