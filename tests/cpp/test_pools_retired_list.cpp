/*
 * Checks a list that delays destruction: a retired record waits with its retirement time until a
 * sweep finds it at least one second old. Time is passed in as nanoseconds, so the tests choose it
 * and need no sleeping. The destroyer given to each call only notes the record's id, while the
 * fixture keeps the memory, so a test can read what was destroyed and in which order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "pools/retired_list.h"

using namespace quorvelin::pools;

namespace {

struct Record {
    int id;
};

// Owns the records and notes the order in which the list destroys them.
class PoolsRetiredList : public ::testing::Test {
protected:
    // Ids count up from 0 in order of creation and go on counting across the cases of one test.
    Record *make() {
        records_.push_back(Record{static_cast<int>(records_.size())});
        return &records_.back();
    }

    // Captures the fixture and frees nothing, so a record stays readable after the list has
    // destroyed it.
    auto destroyer() {
        return [this](Record *record) { destroyed.push_back(record->id); };
    }

    // Takes a destroyer as well because a retirement can itself start a sweep.
    void retire(std::uint64_t now_ns) { list.retire(make(), now_ns, destroyer()); }

    RetiredList<Record> list;
    std::vector<int> destroyed;

private:
    std::deque<Record> records_;  // stable addresses
};

constexpr std::uint64_t second = 1'000'000'000;

TEST_F(PoolsRetiredList, SweepDestroysRecordsRetiredAtLeastOneSecondAgo) {
    const struct {
        std::uint64_t age_ns;
        bool destroyed;
    } cases[] = {
        {0, false},          {1, false},         {999'999'999, false},
        {second, true},      {second + 1, true}, {60 * second, true},
    };
    // Retiring at 5 s rather than 0 shows that age is the difference between the two times: a
    // sweep at 5 s must still keep a record of age 0.
    const std::uint64_t retired_at = 5 * second;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.age_ns);
        destroyed.clear();
        RetiredList<Record> single;
        single.retire(make(), retired_at, destroyer());
        single.sweep(retired_at + c.age_ns, destroyer());
        EXPECT_EQ(destroyed.size(), c.destroyed ? 1u : 0u);
        EXPECT_EQ(single.size(), c.destroyed ? 0u : 1u);
        single.destroy_all(destroyer());
    }
}

// At 1.7 s the ages are 1.7, 1.3, 0.9 and 0.5 s, so ids 0 and 1 go. At 2.2 s the last record is
// exactly one second old and goes along with id 2.
TEST_F(PoolsRetiredList, SweepKeepsYoungerRecordsInOrder) {
    for (std::uint64_t t : {0ull, 400'000'000ull, 800'000'000ull, 1'200'000'000ull})
        retire(t);
    list.sweep(1'700'000'000, destroyer());
    EXPECT_EQ(destroyed, (std::vector<int>{0, 1}));
    EXPECT_EQ(list.size(), 2u);
    list.sweep(2'200'000'000, destroyer());
    EXPECT_EQ(destroyed, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_TRUE(list.empty());
}

// The list sweeps itself only when a retirement brings it to 256 entries.
TEST_F(PoolsRetiredList, ReachingTheBoundSweepsAtOnce) {
    // The new record counts towards the bound. 254 old ones plus it make 255, so nothing is swept
    // although the old ones are due; 255 plus it make 256, and the sweep leaves only the new one,
    // whose age is 0.
    const struct {
        std::size_t old_records;
        std::size_t destroyed;
        std::size_t left;
    } cases[] = {{254, 0, 255}, {255, 255, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.old_records);
        destroyed.clear();
        RetiredList<Record> batch;
        for (std::size_t i = 0; i < c.old_records; ++i)
            batch.retire(make(), 0, destroyer());
        batch.retire(make(), second, destroyer());
        EXPECT_EQ(destroyed.size(), c.destroyed);
        EXPECT_EQ(batch.size(), c.left);
        batch.destroy_all(destroyer());
    }
}

// The bound triggers sweeps but does not cap the list: when no record is old enough, the entries
// stay and further ones are still accepted.
TEST_F(PoolsRetiredList, EveryRetirementSweepsWhileAtTheBound) {
    retire(0);
    for (int i = 0; i < 254; ++i)
        retire(500'000'000);
    retire(600'000'000);  // 256 entries, all younger than a second
    EXPECT_TRUE(destroyed.empty());
    EXPECT_EQ(list.size(), 256u);

    // This makes 257 entries; the sweep removes id 0 and leaves 256, so the next retirement sweeps
    // again.
    retire(second);  // the first record comes of age
    EXPECT_EQ(destroyed, std::vector<int>{0});
    EXPECT_EQ(list.size(), 256u);

    retire(1'500'000'000);  // the 254 of 0.5 s come of age
    EXPECT_EQ(destroyed.size(), 255u);
    // Of 257 entries 254 went; the records of 0.6, 1.0 and 1.5 s are left.
    EXPECT_EQ(list.size(), 3u);
    list.destroy_all(destroyer());
}

}  // namespace
