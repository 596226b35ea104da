// What a file's position and cached size come back to when its requests use
// less than they reserved, whatever order they finish in.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "engine/reservation_ledger.h"

using namespace quorvelin::engine;

namespace {

using Ticket = ReservationLedger::Ticket;

// A file's position and size, reserved from as the file layer does.
struct File {
    std::int64_t position = 0;
    std::int64_t size = 0;
    ReservationLedger ledger;

    Ticket write(std::int64_t length) {
        const Ticket ticket = ledger.record({position, length, size, true, true});
        position += length;
        size = std::max(size, position);
        return ticket;
    }
    Ticket write_at(std::int64_t offset, std::int64_t length) {
        const Ticket ticket = ledger.record({offset, length, size, false, true});
        size = std::max(size, offset + length);
        return ticket;
    }
    Ticket read(std::int64_t length) {
        const Ticket ticket = ledger.record({position, length, 0, true, false});
        position += length;
        return ticket;
    }
    void settle(Ticket ticket, std::int64_t used) { ledger.settle(ticket, used, position, size); }
};

constexpr std::int64_t record = 10;

// Four writes: how much of each landed, and where the file must end whatever
// order they settle in.
struct TailCase {
    const char *name;
    std::array<std::int64_t, 4> used;
    std::int64_t end;
};

class FailedTail : public testing::TestWithParam<TailCase> {};

TEST_P(FailedTail, EndsWhereTheLastLandedByteIsInEveryOrder) {
    const TailCase &c = GetParam();
    std::array<int, 4> order{0, 1, 2, 3};
    do {
        File file;
        std::array<Ticket, 4> tickets{};
        for (Ticket &ticket : tickets) {
            ticket = file.write(record);
        }
        for (const int which : order) {
            file.settle(tickets[which], c.used[which]);
        }
        EXPECT_EQ(file.position, c.end) << order[0] << order[1] << order[2] << order[3];
        EXPECT_EQ(file.size, c.end) << order[0] << order[1] << order[2] << order[3];
        EXPECT_TRUE(file.ledger.empty());
    } while (std::next_permutation(order.begin(), order.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedTail,
    testing::Values(TailCase{"all_landed", {10, 10, 10, 10}, 40},
                    TailCase{"last_two_failed", {10, 10, 0, 0}, 20},
                    TailCase{"second_landed_in_part", {10, 4, 0, 0}, 14},
                    TailCase{"all_failed", {0, 0, 0, 0}, 0},
                    // A write that landed above a failed one keeps the gap below it.
                    TailCase{"a_hole_below_a_landed_one", {10, 0, 10, 0}, 30},
                    TailCase{"only_the_last_landed_in_part", {0, 0, 0, 3}, 33}),
    [](const testing::TestParamInfo<TailCase> &info) { return info.param.name; });

TEST(ReservationLedger, AReadReservedAfterAFailedWriteGoesBackWithItWhenItFindsNothing) {
    File file;
    const Ticket write = file.write(record);
    const Ticket read = file.read(5);
    file.settle(write, 0);
    EXPECT_EQ(file.position, record + 5);  // the read still runs at its range
    file.settle(read, 0);
    EXPECT_EQ(file.position, 0);
    EXPECT_EQ(file.size, 0);
}

TEST(ReservationLedger, AReadThatFoundDataKeepsThePositionAfterIt) {
    File file;
    const Ticket write = file.write(record);
    const Ticket read = file.read(5);
    file.settle(write, 0);
    file.settle(read, 2);  // another writer put bytes there
    EXPECT_EQ(file.position, record + 2);
    EXPECT_EQ(file.size, 0);
}

TEST(ReservationLedger, APlacedPositionStaysAndTheSizeStillGoesBack) {
    File file;
    const Ticket first = file.write(record);
    const Ticket second = file.write(record);
    file.position = record;  // seek(10), which lands exactly on the first write's end
    file.ledger.position_placed();
    file.settle(second, 0);
    file.settle(first, 0);
    EXPECT_EQ(file.position, record);
    EXPECT_EQ(file.size, 0);
}

TEST(ReservationLedger, APlacedSizeKeepsEverythingReservedBefore) {
    File file;
    const Ticket write = file.write(record);
    file.size = record;  // truncate(10): the file has that length, written or not
    file.ledger.size_placed();
    const Ticket after = file.write(record);
    file.settle(write, 0);
    file.settle(after, 0);
    EXPECT_EQ(file.position, record);
    EXPECT_EQ(file.size, record);
    EXPECT_TRUE(file.ledger.empty());
}

TEST(ReservationLedger, APositionalWriteGivesBackOnlyTheSize) {
    File file;
    const Ticket far = file.write_at(100, record);
    EXPECT_EQ(file.size, 100 + record);
    file.settle(far, 4);
    EXPECT_EQ(file.size, 104);
    EXPECT_EQ(file.position, 0);
}

TEST(ReservationLedger, ALongStreamOfRequestsLeavesNothingBehind) {
    File file;
    std::vector<Ticket> running;
    for (int i = 0; i < 1000; ++i) {
        running.push_back(i % 3 == 0 ? file.read(record) : file.write(record));
        if (running.size() == 8) {
            // Out of order: the newest first.
            for (auto ticket = running.rbegin(); ticket != running.rend(); ++ticket) {
                file.settle(*ticket, record);
            }
            running.clear();
        }
    }
    EXPECT_TRUE(file.ledger.empty());
    EXPECT_EQ(file.position, 1000 * record);
}

TEST(ReservationLedger, ARangeThatWasNeverRecordedChangesNothing) {
    File file;
    file.write(record);
    file.settle(0, 0);
    EXPECT_EQ(file.position, record);
    EXPECT_EQ(file.size, record);
}

}  // namespace
