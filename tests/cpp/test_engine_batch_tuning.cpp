// Batch limit, flush delay, due test and wait time-out of a loop's batches,
// driven by an explicit clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/batch_tuning.h"

using namespace quorvelin::engine;

namespace {

// Clock values are in nanoseconds, so these are the nanoseconds in a microsecond and in a
// millisecond.
constexpr std::int64_t us = 1'000;
constexpr std::int64_t ms = 1'000'000;

// Feeds `count` results `interval_ns` apart, starting at `start_ns`; returns the
// time of the last one.
std::int64_t feed(BatchTuning &tuning, int count, std::int64_t interval_ns, std::int64_t start_ns = ms) {
    std::int64_t now = start_ns;
    for (int i = 0; i < count; ++i) {
        // The first result lands on start_ns itself, so sixteen results 100 us apart span fifteen
        // gaps, 1.5 ms.
        if (i > 0) {
            now += interval_ns;
        }
        // The arrival is recorded before the result is counted, so that a tuning point reached by
        // the sixteenth count already has sixteen samples to work on.
        tuning.record_arrival(now);
        tuning.count_enqueue();
    }
    return now;
}

// A steady spacing between results, with the batch limit and flush delay that tuning should derive
// from it.
struct RateCase {
    const char *name;
    std::int64_t interval_ns;
    std::uint64_t limit;
    std::uint32_t delay_ms;
};

class BatchTuningRate : public testing::TestWithParam<RateCase> {};

TEST_P(BatchTuningRate, SixteenResultsRetuneLimitAndDelay) {
    const RateCase &c = GetParam();
    BatchTuning tuning({64, true, 1000});
    // Sixteen results are just enough to reach the first tuning point, so the expected values come
    // from a single retuning.
    feed(tuning, 16, c.interval_ns);
    EXPECT_EQ(tuning.limit(), c.limit);
    EXPECT_EQ(tuning.delay_ms(), c.delay_ms);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BatchTuningRate,
    testing::Values(
        // Samples 1000 and fifteen times 100: median 100 -> 1000/100 = 10; 4*100us < 1 ms.
        RateCase{"every_100us", 100 * us, 10, 1},
        // 1000/2000 = 0.5 rounds to 1; four results take 8 ms, capped at 5.
        RateCase{"every_2000us", 2000 * us, 1, 5},
        // llround(0.333) = 0, raised to 1.
        RateCase{"every_3000us", 3000 * us, 1, 5},
        // A median of 0 counts as 1 us: 1000 results, capped at the configured 64.
        RateCase{"same_microsecond", 0, 64, 1},
        // Median 250: exactly 4 per target; the delay 1 ms.
        RateCase{"every_250us", 250 * us, 4, 1},
        // Sub-microsecond spacing truncates to 0 us.
        RateCase{"every_999ns", 999, 64, 1}),
    [](const testing::TestParamInfo<RateCase> &info) { return info.param.name; });

TEST(BatchTuning, StartsAtTheConfiguredLimitAndFiveMilliseconds) {
    BatchTuning tuning({64, true, 1000});
    EXPECT_EQ(tuning.limit(), 64u);
    EXPECT_EQ(tuning.delay_ms(), 5u);
    EXPECT_FALSE(tuning.batch_open());
}

TEST(BatchTuning, NothingChangesBeforeTheSixteenthResult) {
    BatchTuning tuning({64, true, 1000});
    // One result short of the tuning point, at a spacing that would otherwise bring the limit to
    // 10 and the delay to 1 ms.
    feed(tuning, 15, 100 * us);
    EXPECT_EQ(tuning.limit(), 64u);
    EXPECT_EQ(tuning.delay_ms(), 5u);
}

TEST(BatchTuning, FewerThanFourSamplesAtATuningPointChangeNothing) {
    // Samples are recorded per arrival and tuning counted per queued result: a
    // state whose results were counted without arrivals has too few samples.
    BatchTuning tuning({64, true, 1000});
    std::int64_t now = ms;
    for (int i = 0; i < 3; ++i, now += 100 * us) {
        tuning.record_arrival(now);
    }
    // The sixteen counts do reach a tuning point, but only three samples are there, one below the
    // minimum of four.
    for (int i = 0; i < 16; ++i) {
        tuning.count_enqueue();
    }
    EXPECT_EQ(tuning.sample_count(), 3u);
    EXPECT_EQ(tuning.limit(), 64u);
    EXPECT_EQ(tuning.delay_ms(), 5u);
}

TEST(BatchTuning, RetunesEverySixteenResults) {
    BatchTuning tuning({64, true, 1000});
    std::int64_t now = feed(tuning, 16, 100 * us);
    ASSERT_EQ(tuning.limit(), 10u);
    // 128 slow results push the fast samples out of the ring.
    now = feed(tuning, 128, 2000 * us, now + 2000 * us);
    EXPECT_EQ(tuning.limit(), 1u);
    EXPECT_EQ(tuning.delay_ms(), 5u);
    // The start lies one interval after the last result, so the first gap is 100 us too. With 16 +
    // 128 + 144 = 288 results in total, the last one falls on a tuning point, and the ring of 128
    // then holds nothing but fast samples.
    feed(tuning, 144, 100 * us, now + 100 * us);
    EXPECT_EQ(tuning.limit(), 10u);
    EXPECT_EQ(tuning.delay_ms(), 1u);
}

TEST(BatchTuning, LongPauseIsStoredAsOneSecond) {
    BatchTuning tuning({64, true, 1000});
    tuning.record_arrival(ms);
    // The gap is 3000 ms, or 3,000,000 us; the stored sample is cut to 1,000,000 us.
    tuning.record_arrival(ms + 3'000 * ms);
    EXPECT_EQ(tuning.latest_sample(), 1'000'000u);
}

TEST(BatchTuning, FirstResultCountsAsOneMillisecond) {
    BatchTuning tuning({64, true, 1000});
    // There is no earlier arrival to measure from, so the sample is a fixed 1000 us, whatever the
    // clock reads.
    tuning.record_arrival(42 * ms);
    EXPECT_EQ(tuning.sample_count(), 1u);
    EXPECT_EQ(tuning.latest_sample(), 1000u);
}

TEST(BatchTuning, RingHoldsAtMost128Samples) {
    BatchTuning tuning({64, true, 1000});
    // 300 arrivals overfill the ring, so the count has to stop at its capacity while 172 older
    // samples are overwritten.
    feed(tuning, 300, 10 * us);
    EXPECT_EQ(tuning.sample_count(), 128u);
}

TEST(BatchTuning, AdaptationOffKeepsTheConfiguredLimitAndDelay) {
    // With adaptation on, these spacings would give limits of 64, 10 and 1 and delays of 1, 1 and
    // 5 ms. Sixty-four results pass four tuning points, so an unwanted retuning would show.
    for (const std::int64_t interval : {std::int64_t{0}, 100 * us, 3000 * us}) {
        BatchTuning tuning({64, false, 1000});
        feed(tuning, 64, interval);
        EXPECT_EQ(tuning.limit(), 64u) << interval;
        EXPECT_EQ(tuning.delay_ms(), 5u) << interval;
        // Samples are still recorded.
        EXPECT_EQ(tuning.sample_count(), 64u);
    }
}

TEST(BatchTuning, FullWhenTheQueueReachesTheLimit) {
    BatchTuning tuning({1, false, 1000});
    EXPECT_TRUE(tuning.is_full(1));
    EXPECT_FALSE(tuning.is_full(0));
    BatchTuning adaptive({64, true, 1000});
    // Tuning lowers the limit from 64 to 10, and fullness is judged by the tuned limit: 9 queued
    // results still fit, 10 do not.
    feed(adaptive, 16, 100 * us);
    EXPECT_FALSE(adaptive.is_full(9));
    EXPECT_TRUE(adaptive.is_full(10));
}

// The age of an open batch, with whether it is due and how many milliseconds are left.
struct DueCase {
    const char *name;
    std::int64_t age_ns;
    bool due;
    std::uint32_t remaining_ms;
};

class BatchTuningDue : public testing::TestWithParam<DueCase> {};

// Elapsed time is cut to whole milliseconds before it is compared with the delay. At 4.9 ms it
// counts as 4, so the batch is not due and 5 - 4 = 1 ms remains; at 5 ms it is due and nothing
// remains.
TEST_P(BatchTuningDue, ElapsedWholeMillisecondsAgainstTheDelay) {
    const DueCase &c = GetParam();
    BatchTuning tuning({64, false, 1000});  // delay 5 ms
    const std::int64_t opened = 10 * ms;
    tuning.record_arrival(opened);
    EXPECT_EQ(tuning.is_due(opened + c.age_ns), c.due);
    EXPECT_EQ(tuning.time_until_due_ms(opened + c.age_ns), c.remaining_ms);
}

// The remaining time is unsigned, so a batch past its delay has to report 0: at 7 ms, 5 - 7 would
// otherwise wrap to a huge wait.
INSTANTIATE_TEST_SUITE_P(
    Cases, BatchTuningDue,
    testing::Values(DueCase{"just_opened", 0, false, 5},
                    DueCase{"at_4_9_ms", 4 * ms + 900 * us, false, 1},
                    DueCase{"at_5_ms", 5 * ms, true, 0},
                    DueCase{"at_7_ms", 7 * ms, true, 0},
                    DueCase{"long_overdue", 10'000 * ms, true, 0}),
    [](const testing::TestParamInfo<DueCase> &info) { return info.param.name; });

TEST(BatchTuning, NoOpenBatchHasNoDeadline) {
    BatchTuning tuning({64, true, 1000});
    EXPECT_EQ(tuning.time_until_due_ms(ms), BatchTuning::no_deadline);
    EXPECT_FALSE(tuning.is_due(ms));
    // This batch opens at 1 ms and would be long overdue at 100 ms; closing it has to remove the
    // deadline altogether.
    tuning.record_arrival(ms);
    tuning.close_batch();
    EXPECT_EQ(tuning.time_until_due_ms(100 * ms), BatchTuning::no_deadline);
    EXPECT_FALSE(tuning.is_due(100 * ms));
}

TEST(BatchTuning, TheDelayRunsFromTheBatchsFirstResult) {
    BatchTuning tuning({64, false, 1000});
    // Time 0 is a valid opening time, so it must not be mistaken for having no open batch.
    tuning.record_arrival(0);
    tuning.record_arrival(4 * ms);  // a later result does not restart the delay
    EXPECT_TRUE(tuning.is_due(5 * ms));
    tuning.close_batch();
    tuning.record_arrival(6 * ms);  // a new batch
    // Measured from 6 ms, the new batch is 4 ms old here and 5 ms old at the next check.
    EXPECT_FALSE(tuning.is_due(10 * ms));
    EXPECT_TRUE(tuning.is_due(11 * ms));
}

TEST(BatchTuning, RestartedDelayWaitsAgain) {
    BatchTuning tuning({64, false, 1000});
    tuning.record_arrival(0);
    // Without the restart the batch would be due from 5 ms on. Counted from 6 ms, it is 4 ms old
    // at 10 ms and has 1 ms left.
    tuning.restart_delay(6 * ms);
    EXPECT_FALSE(tuning.is_due(10 * ms));
    EXPECT_EQ(tuning.time_until_due_ms(10 * ms), 1u);
}

TEST(BatchTuning, AdaptiveDelayDecidesDueness) {
    BatchTuning tuning({64, true, 1000});
    const std::int64_t last = feed(tuning, 16, 100 * us);  // delay becomes 1 ms
    // The batch opened at the first result, 1.5 ms before the last.
    EXPECT_TRUE(tuning.is_due(last));
    EXPECT_EQ(tuning.time_until_due_ms(last), 0u);
}

// The cases cover odd and even counts, unsorted input, outliers and no samples at all. For {9, 1}
// the two middles average to 5; for {5, 5, 1, 1000000} both middles are 5, so the outlier has no
// effect. An empty set gives 0.
TEST(MedianOf, SelectsTheMiddleOrAveragesTheTwoMiddles) {
    struct Case {
        std::vector<std::uint64_t> samples;
        std::uint64_t median;
    };
    const std::vector<Case> cases = {
        {{7}, 7},
        {{9, 1}, 5},
        {{3, 1, 2}, 2},
        {{4, 1, 3, 2}, 2},  // (2 + 3) / 2, fraction dropped
        {{1000, 100, 100, 100}, 100},
        {{0, 0, 0, 1}, 0},
        {{5, 5, 1, 1000000}, 5},
        {{}, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(median_of(c.samples.data(), c.samples.size()), c.median);
    }
}

TEST(MedianOf, LeavesTheSamplesUntouched) {
    const std::vector<std::uint64_t> samples = {5, 3, 9, 1};
    // The samples are out of order, so a median that sorted or partitioned the caller's array in
    // place would be noticed.
    std::vector<std::uint64_t> copy = samples;
    median_of(copy.data(), copy.size());
    EXPECT_EQ(copy, samples);
}

}  // namespace
