// IocpManager, its life: start, shutdown and the exit hook.
#include "engine/iocp_manager.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "config/config.h"
#include "platform/ring_attachment.h"
#include "py/interpreter_lock.h"

namespace quorvelin::engine {

namespace {

constexpr std::uint32_t max_batch_entries = 256;

HANDLE create_port() {
    return CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
}

void join_unless_self(std::thread &worker) {
    if (!worker.joinable()) {
        return;
    }
    // A worker that ended up here through Python code it ran ends by itself.
    if (worker.get_id() == std::this_thread::get_id()) {
        worker.detach();
    } else {
        worker.join();
    }
}

}  // namespace

// A fork child replaces the instance while it is the only thread.
std::atomic<IocpManager *> &IocpManager::current() {
    static std::atomic<IocpManager *> manager{new IocpManager()};
    return manager;
}

IocpManager &IocpManager::instance() {
    return *current().load(std::memory_order_acquire);
}

void IocpManager::start() {
    if (running() || ended_.load()) {
        return;
    }
    read_port_ = create_port();
    if (read_port_ == nullptr) {
        ended_.store(true);
        throw std::runtime_error("Failed to create read IOCP");
    }
    write_port_ = create_port();
    if (write_port_ == nullptr) {
        close_ports();
        ended_.store(true);
        throw std::runtime_error("Failed to create write IOCP");
    }
    const std::uint32_t batch_size =
        std::clamp(config::Config::instance().get(&config::ConfigRecord::iocp_batch_size), 1u,
                   max_batch_entries);
    try {
        start_workers(batch_size);
    } catch (const std::exception &) {
        stop_workers();
        close_ports();
        ended_.store(true);
        throw std::runtime_error("Failed to start the I/O worker threads");
    }
    loop_states_.set_wake_port(read_port_);
    sessions_.set_accepting(true);
}

// Each worker's entry array is sized once here; configuration changes later do
// not resize it.
void IocpManager::start_workers(std::uint32_t batch_size) {
    std::vector<OVERLAPPED_ENTRY> read_entries(batch_size);
    std::vector<OVERLAPPED_ENTRY> write_entries(batch_size);
    running_.store(true, std::memory_order_release);
    read_worker_ = std::thread(&IocpManager::run_worker, this, read_port_, std::move(read_entries));
    write_worker_ =
        std::thread(&IocpManager::run_worker, this, write_port_, std::move(write_entries));
}

// The workers need the interpreter lock to finish their last batch, so it is
// released while they are joined.
void IocpManager::stop_workers() {
    running_.store(false, std::memory_order_release);
    for (HANDLE port : {read_port_, write_port_}) {
        if (port != nullptr) {
            PostQueuedCompletionStatus(port, 0, 0, nullptr);  // wake-up: key 0, no overlapped
        }
    }
    py::InterpreterLockRelease unlocked;
    join_unless_self(read_worker_);
    join_unless_self(write_worker_);
}

void IocpManager::close_ports() {
    for (HANDLE *port : {&read_port_, &write_port_}) {
        if (*port != nullptr) {
            CloseHandle(*port);
            *port = nullptr;
        }
    }
}

void IocpManager::shutdown() {
    if (!running() || ended_.exchange(true)) {
        return;
    }
    // From here on no registration can reach a port: every file that got one is
    // in the table and is closed below.
    sessions_.set_accepting(false);

    close_all_sessions();
    stop_workers();
    close_ports();
    loop_states_.discard_all();
    // The loops' ports are closed by now; their rings go with them, and those
    // that were busy then (a close's deadline passed) go here if they are done.
    platform::close_rings_of_closed_ports();

    SessionList remaining = sessions_.take_all();
    py::InterpreterLockHold locked;
    remaining.clear();
}

void shutdown_engine_at_exit() {
    try {
        IocpManager::instance().shutdown();
    } catch (const std::exception &) {
        // Exit goes on: the process is ending anyway.
    }
}

}  // namespace quorvelin::engine
