// When a loop's batch of results is handed over: the batch limit, the flush
// delay and their tuning from the measured arrival rate. Python-free; every
// time is passed in (steady-clock nanoseconds), so the arithmetic is testable.
// Not thread-safe: the owner (a loop's delivery queue) guards it with its mutex.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorvelin::engine {

struct BatchSettings {
    std::uint64_t max_batch = 64;  // the limit without adaptation, the cap with it
    bool adaptive = true;
    std::uint32_t target_latency_us = 1000;
};

class BatchTuning {
public:
    static constexpr std::uint32_t base_delay_ms =
        5;  // the delay without adaptation, the cap with it
    static constexpr std::size_t sample_capacity = 128;
    static constexpr std::uint64_t tune_period = 16;
    static constexpr std::uint64_t max_interval_us = 1'000'000;
    static constexpr std::uint32_t no_deadline = 0xFFFFFFFFu;  // INFINITE

    explicit BatchTuning(const BatchSettings &settings);

    // One result arrived at now_ns: records the interval since the previous one
    // and opens the batch if none is open.
    void record_arrival(std::int64_t now_ns);
    // Counts one queued result; every sixteenth retunes limit and delay.
    void count_enqueue();
    // The delivery took the batch.
    void close_batch() { batch_open_ = false; }
    // Starts the open batch's delay again (after a hand-over that failed).
    void restart_delay(std::int64_t now_ns) { batch_started_ns_ = now_ns; }

    std::uint64_t limit() const { return adaptive_ ? batch_limit_ : max_batch_; }
    std::uint32_t delay_ms() const { return adaptive_ ? delay_ms_ : base_delay_ms; }
    bool is_full(std::size_t queued) const { return queued >= limit(); }
    bool batch_open() const { return batch_open_; }
    // The open batch has waited its delay.
    bool is_due(std::int64_t now_ns) const;
    // Milliseconds until the open batch is due: 0 when due, no_deadline when no
    // batch is open, otherwise at most 0xFFFFFFFE.
    std::uint32_t time_until_due_ms(std::int64_t now_ns) const;

    std::uint64_t adaptive_limit() const { return batch_limit_; }
    std::uint32_t adaptive_delay_ms() const { return delay_ms_; }
    std::size_t sample_count() const { return sample_count_; }
    std::uint64_t latest_sample() const;

private:
    void retune();
    std::int64_t elapsed_ms(std::int64_t now_ns) const;

    std::int64_t batch_started_ns_ = 0;
    std::int64_t last_enqueue_ns_ = 0;
    bool batch_open_ = false;
    std::uint64_t max_batch_;
    bool adaptive_;
    std::uint32_t target_latency_us_;
    std::uint64_t batch_limit_;
    std::uint32_t delay_ms_ = base_delay_ms;
    std::array<std::uint64_t, sample_capacity> interval_samples_{};  // microseconds
    std::size_t sample_pos_ = 0;
    std::size_t sample_count_ = 0;
    std::uint64_t enqueues_since_tune_ = 0;
};

// Median of the samples by selection on a copy; even counts average the two
// middle values (rounded down). Uses at most sample_capacity samples; none gives 0.
std::uint64_t median_of(const std::uint64_t *samples, std::size_t count);

}  // namespace quorvelin::engine
