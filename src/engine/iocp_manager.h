// The process-wide completion engine: two completion ports (read and write),
// one worker thread per port, the table of open files and the per-loop states.
// Its members live in three files: iocp_manager.cpp (start, shutdown, the exit
// hook), file_registration.cpp (registering and closing files) and
// engine_worker.cpp (the workers' loop).
//
// Locks: the session table's and the loop states' are never held together; no
// native lock is held while Python runs or while waiting for the interpreter lock.
#pragma once

#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "engine/loop_state_registry.h"
#include "engine/session_table.h"
#include "platform/mutex.h"
#include "platform/win32.h"
#include "pools/handle_key.h"
#include "pools/io_operation.h"

namespace quorvelin::engine {

class IocpManager {
public:
    // Created on first use and never destroyed: nothing of the engine runs in the
    // process's static teardown, when the interpreter may already be gone.
    static IocpManager &instance();

    // In a child made by fork (engine_after_fork.cpp): replaces the instance by an
    // engine of the child's own, started when the parent's ran. Requires the
    // interpreter lock. Throws what start() throws, or std::bad_alloc.
    static void restart_in_fork_child();
    // The id belongs to a file that a parent process opened before forking this one.
    bool opened_before_fork(std::uint64_t id) const {
        return id != 0 && id < first_own_session_id_;
    }

    // Creates both ports and starts both workers; does nothing when running, and
    // nothing once the engine has stopped (it never starts again). Throws
    // std::runtime_error("Failed to create read IOCP" / "... write IOCP").
    void start();

    // Registers an overlapped handle and returns the new session id. Requires
    // the interpreter lock. Takes ownership of `handle` and of the reference
    // `loop` in every case: when registration fails, the handle has been closed
    // (and its handle-pool key discarded) before the exception leaves. Throws
    // OsFailure ("Failed to associate handle with IOCP"), std::runtime_error
    // ("I/O engine is not running", "Failed to get call_soon_threadsafe from
    // loop") or std::bad_alloc. `create_future` is borrowed (the session takes
    // its own). `opened_size` is the file's size its opener just learnt; without
    // it (a handle kept since an earlier open) the file is asked.
    std::uint64_t register_file(HANDLE handle, PyObject *loop, PyObject *create_future, bool append,
                                const pools::HandleKey &key, bool owns_handle,
                                std::optional<std::int64_t> opened_size);

    std::shared_ptr<Session> find_session(std::uint64_t id) { return sessions_.find(id); }
    // Drop of the last pointer happens outside the table lock: call with the
    // interpreter lock held.
    void unregister_session(std::uint64_t id);
    enum class CloseStart {
        claimed_elsewhere,  // another closer had it: nothing to do
        closed,             // closed now: nothing was in flight
        later,              // closing: ends when its last request settles, or at its deadline
    };
    // Starts closing one file, never waiting: claims it, cancels its reads, and
    // closes it now when nothing is in flight; otherwise the last request to
    // settle (or the close time-out) ends the close and settles `future` (may be
    // null; borrowed) with None. Writes issued before still land. Requires the
    // interpreter lock.
    CloseStart close_session(const std::shared_ptr<Session> &session, PyObject *future);
    // Where a close's descriptor is closed: off the calling thread when the close
    // has a future to settle, or here (close-all: no loop will run to learn of it).
    enum class DescriptorClose { off_thread, here };
    // Ends a close once its last request settled (or was given up on): releases
    // the handle and leaves the table, settling a waiting close's future; with a
    // future and `off_thread`, the descriptor's close(2) runs on a pool thread and
    // descriptor_closed ends it. Runs once per file, whoever calls it. Interpreter lock.
    void finish_close(Session &session, DescriptorClose how = DescriptorClose::off_thread);
    // The packet of the close handed to the pool: settles the close's future and
    // leaves the table. Interpreter lock.
    void descriptor_closed(Session &session, pools::IoOperation &operation, int error);
    // Closes every open file, waiting with the interpreter lock released for the
    // writes in flight (reads are cancelled) up to `limit`, or by default up to the
    // largest close_timeout_ms of the files; requests still running then fail with
    // the close time-out error. Callable with or without the interpreter lock.
    void close_all_sessions(std::optional<std::chrono::milliseconds> limit = std::nullopt);
    // Stops the engine for good: closes all files, joins the workers (with the
    // interpreter lock released), hands each loop its last results and discards
    // the loop states. Does nothing when not running.
    void shutdown();

    // The loop's state, created on first use; see LoopStateRegistry::state_for.
    std::shared_ptr<LoopState> loop_state_for(PyObject *loop) {
        return loop_states_.state_for(loop);
    }

    bool interrupted() const { return interrupted_.load(std::memory_order_relaxed); }
    void set_interrupted() { interrupted_.store(true, std::memory_order_relaxed); }
    bool running() const { return running_.load(std::memory_order_acquire); }

private:
    IocpManager() = default;
    ~IocpManager() = delete;

    static std::atomic<IocpManager *> &current();

    void start_workers(std::uint32_t batch_size);
    void stop_workers();
    void close_ports();
    void run_worker(HANDLE port, std::vector<OVERLAPPED_ENTRY> entries);
    HANDLE port_for(const pools::HandleKey &key) const;
    bool associate(Session &session);
    // A closed file's last steps: it leaves the table (the session may go with
    // it: the loop's state is returned), then its loop learns it is gone.
    std::shared_ptr<LoopState> leave_table(Session &session);
    void leave_loop(const std::shared_ptr<LoopState> &state);
    // Workers: the time until the earliest close deadline, and the closes past it.
    std::uint32_t close_wait_ms();
    void expire_closes();
    void wait_for_closes(std::span<Session *const> waiting, std::chrono::milliseconds limit);
    void stop_waiting_to_close(const Session &session);

    // Written by start/shutdown only while the session table refuses admissions;
    // read by admissions under the table's lock.
    HANDLE read_port_ = nullptr;
    HANDLE write_port_ = nullptr;
    std::atomic<bool> running_{false};  // the workers loop while it is true
    std::atomic<bool> ended_{false};    // shutdown began or start failed: never starts again
    std::thread read_worker_;
    std::thread write_worker_;
    SessionTable sessions_;
    std::atomic<std::uint64_t> next_session_id_{1};
    std::uint64_t first_own_session_id_ = 1;  // written once, before the instance is published
    LoopStateRegistry loop_states_;
    platform::Mutex closing_lock_;                   // a leaf, never held while Python runs
    SessionList closing_ GUARDED_BY(closing_lock_);  // closes waiting for their last request
    std::atomic<bool> interrupted_{false};  // set by the console handler, never cleared
};

// Stops the engine before the interpreter is finalized, so that no worker ever
// waits for the lock of a finalized interpreter. The module registers it with
// Python's atexit at import. Requires the interpreter lock; throws nothing.
void shutdown_engine_at_exit();

}  // namespace quorvelin::engine
