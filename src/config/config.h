// The process-wide settings record. Writers replace it whole after validation;
// readers copy one field or the whole record under the shared lock.
#pragma once

#include <cstdint>

#include "platform/srw_lock.h"

namespace quorvelin::config {

struct ConfigRecord {
    std::uint32_t io_worker_count = 0;
    std::uint32_t io_thread_limit = 64;
    std::uint64_t buffer_pool_max = 512;
    std::uint64_t buffer_size = 65536;
    std::uint32_t close_timeout_ms = 4000;
    std::uint64_t handle_pool_max_per_key = 64;
    std::uint64_t handle_pool_max_total = 2048;
    std::uint32_t iocp_batch_size = 64;
    std::uint32_t io_uring_queue_depth = 256;
    bool io_uring_sqpoll = false;
    bool adaptive_batch = true;
    std::uint32_t adaptive_target_latency_us = 1000;
};

class Config {
public:
    static Config &instance();

    ConfigRecord snapshot() const;

    // One field under the shared lock, e.g. Config::instance().get(&ConfigRecord::buffer_size).
    template <typename T>
    T get(T ConfigRecord::*field) const {
        platform::SharedLock hold(lock_);
        return record_.*field;
    }

    // Throws std::invalid_argument("Invalid configuration") when a whole-record rule fails.
    void store(const ConfigRecord &record);

    static bool is_valid(const ConfigRecord &record);

    // In a child made by fork: the lock anew, since a thread that no longer
    // exists may have held the copy.
    void renew_lock_in_fork_child() { lock_.renew_in_fork_child(); }

private:
    Config() = default;

    mutable platform::SrwLock lock_;
    ConfigRecord record_ GUARDED_BY(lock_);
};

}  // namespace quorvelin::config
