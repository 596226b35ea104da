/*
 * Reads and changes the process-wide configuration and passes pool limits on to the handle and
 * buffer pools. The setters that store work on a snapshot or a default record and store it whole,
 * so options that were not named keep their values in an update. Range checks come before the
 * store, and a refused value leaves both the configuration and the pools as they were.
 */
#include "module/config_functions.h"

#include <stdexcept>
#include <typeinfo>

#include "config/config.h"
#include "pools/buffer_pool.h"
#include "pools/handle_pool.h"

namespace quorvelin::module {

namespace nb = nanobind;

namespace {

constexpr std::uint64_t largest_handle_pool_limit = 2147483648ull;
constexpr std::uint32_t most_workers = 128;
constexpr std::uint32_t largest_thread_limit = 1024;

// The option's value when the dict holds `key` (its own containment test decides),
// read from the dict's storage. Null when absent.
PyObject *option(nb::dict options, const char *key) {
    // The containment test may be a dict subclass's own, while the lookup below reads the
    // underlying storage, so the two can disagree. A key reported present but not stored ends in
    // bad_cast instead of passing for absent.
    nb::str name(key);
    const int present = PySequence_Contains(options.ptr(), name.ptr());
    if (present < 0)
        throw nb::python_error();
    if (!present)
        return nullptr;
    // A borrowed reference: the value is good only while the dict keeps it, so callers convert it
    // right away and do not release it.
    PyObject *value = PyDict_GetItemWithError(options.ptr(), name.ptr());
    if (!value) {
        if (PyErr_Occurred())
            throw nb::python_error();
        throw std::bad_cast();
    }
    return value;
}

// An absent key leaves the field at the value it came with. A value that does not convert to T
// makes the cast throw before the field is assigned.
template <typename T>
void read_integer(nb::dict options, const char *key, T &field) {
    if (PyObject *value = option(options, key))
        field = nb::cast<T>(nb::handle(value));
}

void read_bool(nb::dict options, const char *key, bool &field) {
    PyObject *value = option(options, key);
    if (!value)
        return;
    // Compared by identity, not by truth: 1, 0 and None are refused, and only the True and False
    // objects pass.
    if (value != Py_True && value != Py_False)
        throw std::bad_cast();
    field = value == Py_True;
}

// Call it after the record is stored: the handle limits come from the argument, but the buffer
// maximum is read back from the shared configuration. Run before the store, it would give the
// buffer pool the old maximum.
void apply_pool_limits(const config::ConfigRecord &record) {
    pools::HandlePool::instance().set_limits(record.handle_pool_max_per_key,
                                             record.handle_pool_max_total);
    pools::BufferPool::instance().set_max_pooled(
        config::Config::instance().get(&config::ConfigRecord::buffer_pool_max));
}

}  // namespace

void set_handle_pool_limits(std::uint64_t max_per_key, std::uint64_t max_total) {
    if (max_per_key == 0 || max_total == 0)
        throw std::invalid_argument("handle pool limits must be > 0");
    // The bound itself is allowed: 2147483648 passes and 2147483649 throws.
    if (max_per_key > largest_handle_pool_limit || max_total > largest_handle_pool_limit)
        throw std::invalid_argument("handle pool limits are too large");
    config::ConfigRecord record = config::Config::instance().snapshot();
    record.handle_pool_max_per_key = max_per_key;
    record.handle_pool_max_total = max_total;
    // Validates the whole merged record, not just the two new limits, before the pool or the
    // configuration changes.
    if (!config::Config::is_valid(record))
        throw std::invalid_argument("Invalid configuration");
    pools::HandlePool::instance().set_limits(max_per_key, max_total);
    config::Config::instance().store(record);
}

// Answers from the pool itself, whereas get_config reports the stored record.
nb::tuple get_handle_pool_limits() {
    const auto [per_key, total] = pools::HandlePool::instance().limits();
    return nb::make_tuple(per_key, total);
}

void set_iocp_worker_count(std::uint32_t count) {
    // The count is unsigned, so one comparison covers the range: 0 and 128 pass, 129 throws.
    if (count > most_workers)
        throw std::invalid_argument("worker count must be 0 (auto) or 1-128");
    config::ConfigRecord record = config::Config::instance().snapshot();
    record.io_worker_count = count;
    config::Config::instance().store(record);
}

void set_worker_count(std::uint32_t count) {
    if (count > most_workers)
        throw std::runtime_error("worker count must be 0 (auto) or 1-128");
}

// Merges the dict into a snapshot, one known key at a time; other keys are not looked at. With
// io_worker_count 4 and iocp_batch_size 300, the 4 reaches the local record, then the 300 throws
// and nothing is stored.
void configure(nb::dict options) {
    config::ConfigRecord record = config::Config::instance().snapshot();
    read_integer(options, "handle_pool_max_per_key", record.handle_pool_max_per_key);
    read_integer(options, "handle_pool_max_total", record.handle_pool_max_total);
    read_integer(options, "io_worker_count", record.io_worker_count);
    if (record.io_worker_count > most_workers)
        throw std::invalid_argument("io_worker_count must be 0-128");
    read_integer(options, "io_thread_limit", record.io_thread_limit);
    // Tests the merged value, so it also runs when the dict does not name the option. The other
    // range checks here work the same way.
    if (record.io_thread_limit < 1 || record.io_thread_limit > largest_thread_limit)
        throw std::invalid_argument("io_thread_limit must be 1-1024");
    read_integer(options, "buffer_pool_max", record.buffer_pool_max);
    read_integer(options, "buffer_size", record.buffer_size);
    read_integer(options, "close_timeout_ms", record.close_timeout_ms);
    read_integer(options, "io_uring_queue_depth", record.io_uring_queue_depth);
    read_integer(options, "iocp_batch_size", record.iocp_batch_size);
    if (record.iocp_batch_size < 1 || record.iocp_batch_size > 256)
        throw std::invalid_argument("iocp_batch_size must be 1-256");
    read_bool(options, "io_uring_sqpoll", record.io_uring_sqpoll);
    read_bool(options, "adaptive_batch", record.adaptive_batch);
    read_integer(options, "adaptive_target_latency_us", record.adaptive_target_latency_us);
    if (record.adaptive_target_latency_us < 1 || record.adaptive_target_latency_us > 10000)
        throw std::invalid_argument("adaptive_target_latency_us must be 1-10000");
    if (!config::Config::is_valid(record))
        throw std::invalid_argument("Invalid configuration");
    // The same upper bound as in set_handle_pool_limits, so neither route can store a larger
    // limit.
    if (record.handle_pool_max_per_key > largest_handle_pool_limit ||
        record.handle_pool_max_total > largest_handle_pool_limit)
        throw std::invalid_argument("handle pool limits are too large");
    config::Config::instance().store(record);
    apply_pool_limits(record);
}

// Builds a new dict from one snapshot, so changing the result does not touch the configuration.
// Its keys are the ones configure reads, so the dict can be edited and passed back.
nb::dict get_config() {
    const config::ConfigRecord r = config::Config::instance().snapshot();
    nb::dict d;
    d["handle_pool_max_per_key"] = r.handle_pool_max_per_key;
    d["handle_pool_max_total"] = r.handle_pool_max_total;
    d["io_worker_count"] = r.io_worker_count;
    d["io_thread_limit"] = r.io_thread_limit;
    d["buffer_pool_max"] = r.buffer_pool_max;
    d["buffer_size"] = r.buffer_size;
    d["close_timeout_ms"] = r.close_timeout_ms;
    d["iocp_batch_size"] = r.iocp_batch_size;
    d["io_uring_queue_depth"] = r.io_uring_queue_depth;
    d["io_uring_sqpoll"] = r.io_uring_sqpoll;
    d["adaptive_batch"] = r.adaptive_batch;
    d["adaptive_target_latency_us"] = r.adaptive_target_latency_us;
    return d;
}

void reset_config() {
    // The defaults are the record's own member initial values. They are stored first and then
    // applied, the order apply_pool_limits needs.
    const config::ConfigRecord defaults;
    config::Config::instance().store(defaults);
    apply_pool_limits(defaults);
}

}  // namespace quorvelin::module
