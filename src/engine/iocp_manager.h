// The process-wide completion engine: two completion ports (read and write),
// one worker thread per port, the table of open files and the per-loop states.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "file/session.h"
#include "platform/win32.h"
#include "pools/handle_key.h"

struct LoopState;

class IocpManager {
public:
    static IocpManager &instance();

    // Creates both ports and starts both workers; does nothing when running.
    // Throws std::runtime_error("Failed to create read IOCP" / "... write IOCP").
    void start();

    // Registers an overlapped handle and returns the new session id. `loop` is a
    // new reference handed over to the session; `create_future` is borrowed (the
    // session takes its own). Requires the interpreter lock.
    std::uint64_t register_file(HANDLE handle, PyObject *loop, PyObject *create_future,
                                bool append, const HandleKey &key, bool owns_handle);

    std::shared_ptr<Session> find_session(std::uint64_t id);
    void unregister_session(std::uint64_t id);
    void close_all_sessions();
    void shutdown();

    // The loop's state, created on first use. Requires the interpreter lock.
    LoopState *loop_state_for(PyObject *loop);

    std::uint32_t wait_timeout_ms();
    void flush_due_loops();

    bool interrupted() const { return interrupted_.load(std::memory_order_relaxed); }
    void set_interrupted() { interrupted_.store(true, std::memory_order_relaxed); }
    bool running() const { return running_.load(std::memory_order_acquire); }

private:
    IocpManager() = default;
    ~IocpManager();
    void run_worker(HANDLE port);

    HANDLE read_port_ = nullptr;
    HANDLE write_port_ = nullptr;
    std::atomic<bool> running_{false};
    std::thread read_worker_;
    std::thread write_worker_;
    SRWLOCK sessions_lock_ = SRWLOCK_INIT;  // guards sessions_
    std::unordered_map<std::uint64_t, std::shared_ptr<Session>> sessions_;
    std::atomic<std::uint64_t> next_session_id_{1};
    std::mutex loop_states_lock_;  // guards loop_states_; may be followed by one LoopState mutex
    std::unordered_map<PyObject *, std::unique_ptr<LoopState>> loop_states_;
    std::atomic<bool> interrupted_{false};  // set by the console handler, never cleared
};
