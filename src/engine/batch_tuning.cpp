/*
 * Decides when a batch is large or old enough to hand over. Arrivals fill a ring of intervals, and
 * each sixteenth queued result turns the ring's median into a new size limit and delay. The
 * batch's age runs from its first result until close_batch, and the is_due and time_until_due_ms
 * answers both derive from it.
 */
#include "engine/batch_tuning.h"

#include <algorithm>
#include <cmath>

namespace quorvelin::engine {

BatchTuning::BatchTuning(const BatchSettings &settings)
    : max_batch_(settings.max_batch),
      adaptive_(settings.adaptive),
      target_latency_us_(settings.target_latency_us),
      batch_limit_(settings.max_batch) {}

void BatchTuning::record_arrival(std::int64_t now_ns) {
    if (sample_count_ > 0) {
        const std::int64_t interval = (now_ns - last_enqueue_ns_) / 1000;
        // A clock value older than the last one counts as 0, and a long idle gap as one second at
        // most.
        interval_samples_[sample_pos_] =
            std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(interval, 0)),
                                    max_interval_us);
        sample_pos_ = (sample_pos_ + 1) % sample_capacity;
        sample_count_ = std::min(sample_count_ + 1, sample_capacity);
    } else {
        // The very first result counts as one interval of a millisecond.
        interval_samples_[0] = 1000;
        sample_pos_ = 1;
        sample_count_ = 1;
    }
    last_enqueue_ns_ = now_ns;
    // Only the first result of a batch sets its start, so a steady stream cannot keep pushing the
    // deadline back.
    if (!batch_open_) {
        batch_started_ns_ = now_ns;
        batch_open_ = true;
    }
}

void BatchTuning::count_enqueue() {
    if (++enqueues_since_tune_ < tune_period) {
        return;
    }
    enqueues_since_tune_ = 0;
    if (adaptive_ && sample_count_ >= 4) {
        retune();
    }
}

// The limit becomes the number of results expected within the target latency at
// the median rate; the delay the time four results take.
void BatchTuning::retune() {
    std::uint64_t median = median_of(interval_samples_.data(), sample_count_);
    if (median == 0) {
        median = 1;
    }
    // With a target of 1000 us, a median of 100 us gives a limit of 10 and a delay of 400 / 1000 =
    // 0, raised to 1 ms. A median of 5000 us rounds to 0, raised to 1, and its 20 ms delay is cut
    // to 5.
    long long batch =
        std::llround(static_cast<double>(target_latency_us_) / static_cast<double>(median));
    batch = std::max(batch, 1LL);
    batch_limit_ = std::min(static_cast<std::uint64_t>(batch), max_batch_);

    std::uint32_t delay = static_cast<std::uint32_t>((4 * median) / 1000);
    delay = std::max<std::uint32_t>(delay, 1);
    delay_ms_ = std::min(delay, base_delay_ms);
}

std::int64_t BatchTuning::elapsed_ms(std::int64_t now_ns) const {
    // Whole milliseconds, rounded down: 4.9 ms counts as 4, so a 5 ms delay is never reported as
    // over too early.
    return (now_ns - batch_started_ns_) / 1'000'000;
}

bool BatchTuning::is_due(std::int64_t now_ns) const {
    return batch_open_ && elapsed_ms(now_ns) >= static_cast<std::int64_t>(delay_ms());
}

std::uint32_t BatchTuning::time_until_due_ms(std::int64_t now_ns) const {
    if (!batch_open_) {
        return no_deadline;
    }
    const std::int64_t remaining = static_cast<std::int64_t>(delay_ms()) - elapsed_ms(now_ns);
    if (remaining <= 0) {
        return 0;
    }
    // The cap keeps a real wait distinct from no_deadline, which is one higher.
    return static_cast<std::uint32_t>(std::min<std::int64_t>(remaining, 0xFFFFFFFE));
}

std::uint64_t BatchTuning::latest_sample() const {
    if (sample_count_ == 0) {
        return 0;
    }
    return interval_samples_[(sample_pos_ + sample_capacity - 1) % sample_capacity];
}

std::uint64_t median_of(const std::uint64_t *samples, std::size_t count) {
    std::array<std::uint64_t, BatchTuning::sample_capacity> scratch;  // no heap allocation
    count = std::min(count, scratch.size());
    if (count == 0) {
        return 0;
    }
    std::copy(samples, samples + count, scratch.begin());
    const auto middle = scratch.begin() + count / 2;
    const auto end = scratch.begin() + count;
    std::nth_element(scratch.begin(), middle, end);
    if (count % 2 != 0) {
        return *middle;
    }
    // nth_element leaves nothing larger than *middle before it, so the largest there is the other
    // middle value: 8, 1, 5, 3 gives 5 and 3, median 4.
    const std::uint64_t below = *std::max_element(scratch.begin(), middle);
    return (below + *middle) / 2;
}

}  // namespace quorvelin::engine
