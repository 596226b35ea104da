// The process-wide completion engine: two completion ports (read and write),
// one worker thread per port, the table of open files and the per-loop states.
//
// Locks: `sessions_lock_` and `loop_states_lock_` are never held together;
// `loop_states_lock_` may be followed by one LoopState's own mutex (the wait
// time-out). No native lock is held while Python runs or while waiting for the
// interpreter lock.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/session.h"
#include "platform/win32.h"
#include "pools/handle_key.h"

struct LoopState;

class IocpManager {
public:
    // Created on first use and never destroyed: nothing of the engine runs in the
    // process's static teardown, when the interpreter may already be gone.
    static IocpManager &instance();

    // Creates both ports and starts both workers; does nothing when running, and
    // nothing once the engine has stopped (it never starts again). Throws
    // std::runtime_error("Failed to create read IOCP" / "... write IOCP").
    void start();

    // Registers an overlapped handle and returns the new session id. Requires
    // the interpreter lock. `loop` is a new reference handed over in every case;
    // `create_future` is borrowed (the session takes its own).
    // On failure the handle's fate depends on what is thrown:
    // - nanobind::python_error (OSError "Failed to associate handle with IOCP"):
    //   the handle has been closed here, and its handle-pool key discarded;
    // - any other exception (std::runtime_error "I/O engine is not running" or
    //   "Failed to get call_soon_threadsafe from loop", std::bad_alloc): the
    //   handle is still open and the caller closes it.
    std::uint64_t register_file(HANDLE handle, PyObject *loop, PyObject *create_future,
                                bool append, const HandleKey &key, bool owns_handle);

    std::shared_ptr<Session> find_session(std::uint64_t id);
    // Drop of the last pointer happens outside the table lock: call with the
    // interpreter lock held.
    void unregister_session(std::uint64_t id);
    // Cancels and closes every open file, waiting at most about half a second in
    // all for cancelled requests. Callable with or without the interpreter lock.
    void close_all_sessions();
    // Stops the engine for good: closes all files, joins the workers (with the
    // interpreter lock released), hands each loop its last results and discards
    // the loop states. Does nothing when not running.
    void shutdown();

    // The loop's state, created on first use. Requires the interpreter lock.
    // Throws std::runtime_error when the loop has no call_soon_threadsafe or the
    // engine has stopped.
    LoopState *loop_state_for(PyObject *loop);

    // Milliseconds until the earliest open batch is due (INFINITE when none).
    // Runs without the interpreter lock.
    std::uint32_t wait_timeout_ms();
    // Hands every due batch to its loop. Requires the interpreter lock.
    void flush_due_loops();

    bool interrupted() const { return interrupted_.load(std::memory_order_relaxed); }
    void set_interrupted() { interrupted_.store(true, std::memory_order_relaxed); }
    bool running() const { return running_.load(std::memory_order_acquire); }

private:
    IocpManager() = default;
    ~IocpManager() = delete;

    void start_workers(std::uint32_t batch_size);
    void stop_workers();
    void close_ports();
    void run_worker(HANDLE port, std::vector<OVERLAPPED_ENTRY> entries);
    void dispatch_batch(const OVERLAPPED_ENTRY *entries, ULONG count);
    HANDLE port_for(const HandleKey &key) const;
    void discard_loop_states();

    HANDLE read_port_ = nullptr;   // written by start/shutdown; read under sessions_lock_ while accepting_
    HANDLE write_port_ = nullptr;
    std::atomic<bool> running_{false};  // the workers loop while it is true
    std::atomic<bool> ended_{false};    // shutdown began or start failed: never starts again
    std::thread read_worker_;
    std::thread write_worker_;
    SRWLOCK sessions_lock_ = SRWLOCK_INIT;  // guards sessions_ and accepting_
    std::unordered_map<std::uint64_t, std::shared_ptr<Session>> sessions_;
    bool accepting_ = false;  // registrations may associate with the ports
    std::atomic<std::uint64_t> next_session_id_{1};
    std::mutex loop_states_lock_;  // guards loop_states_ and loop_states_closed_
    std::unordered_map<PyObject *, std::unique_ptr<LoopState>> loop_states_;  // keyed by loop address
    bool loop_states_closed_ = false;
    std::atomic<bool> interrupted_{false};  // set by the console handler, never cleared
};

// Stops the engine before the interpreter is finalized, so that no worker ever
// waits for the lock of a finalized interpreter. The module registers it with
// Python's atexit at import. Requires the interpreter lock; throws nothing.
void shutdown_engine_at_exit();
