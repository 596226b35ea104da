/*
 * Keeps one settings record behind a reader-writer lock, copied out whole by readers and replaced
 * whole by store, so no reader sees half of a change.
 */
#include "config/config.h"

#include <stdexcept>

namespace quorvelin::config {

Config &Config::instance() {
    static Config config;  // thread-safe one-time construction
    return config;
}

ConfigRecord Config::snapshot() const {
    platform::SharedLock hold(lock_);
    return record_;
}

void Config::store(const ConfigRecord &record) {
    // Checked before the lock is taken, as only the caller's record is read; a rejected one leaves
    // the current settings in place.
    if (!is_valid(record))
        throw std::invalid_argument("Invalid configuration");
    platform::ExclusiveLock hold(lock_);
    record_ = record;
}

bool Config::is_valid(const ConfigRecord &r) {
    // Zero passes for io_worker_count, its default. The per-key cap may equal the total but not
    // exceed it.
    return r.io_worker_count <= 128 && r.io_thread_limit >= 1 && r.io_thread_limit <= 1024 &&
           r.buffer_pool_max != 0 && r.buffer_size != 0 &&
           r.close_timeout_ms >= 1 && r.close_timeout_ms <= 30000 &&
           r.handle_pool_max_per_key != 0 && r.handle_pool_max_total != 0 &&
           r.handle_pool_max_per_key <= r.handle_pool_max_total && r.iocp_batch_size >= 1 &&
           r.iocp_batch_size <= 256 && r.io_uring_queue_depth >= 1 &&
           r.io_uring_queue_depth <= 4096 && r.adaptive_target_latency_us >= 1 &&
           r.adaptive_target_latency_us <= 10000;
}

}  // namespace quorvelin::config
