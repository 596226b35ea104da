// Transfer ends near the largest file offset: never an overflow, only a refusal.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "engine/file_range.h"

using namespace quorvelin::engine;

namespace {

constexpr std::int64_t max = largest_file_offset;
// The largest unsigned 32-bit value, used as the longest single transfer in the cases below.
constexpr std::int64_t max_transfer = 0xFFFFFFFFll;

// An offset and a byte count with the expected end, or nullopt when the end would lie past the
// largest offset.
struct EndCase {
    std::int64_t offset;
    std::int64_t count;
    std::optional<std::int64_t> end;
};

class TransferEnd : public testing::TestWithParam<EndCase> {};

TEST_P(TransferEnd, EndsAtOrBeforeTheLargestOffsetOrIsRefused) {
    const EndCase &c = GetParam();
    EXPECT_EQ(transfer_end(c.offset, c.count), c.end);
}

// The cases sit on both sides of the limit. From max - 1, one byte ends exactly at max and is
// allowed, while two are refused; a count of 0 is allowed even at max itself. In the last pair,
// moving the start up by one byte puts the end at max + 1.
INSTANTIATE_TEST_SUITE_P(
    Ranges, TransferEnd,
    testing::Values(EndCase{0, 0, 0}, EndCase{0, max, max}, EndCase{10, 5, 15},
                    EndCase{max, 0, max}, EndCase{max - 1, 1, max}, EndCase{max - 2, 2, max},
                    EndCase{max, 1, std::nullopt}, EndCase{max, 262144, std::nullopt},
                    EndCase{max - 1, 2, std::nullopt}, EndCase{1, max, std::nullopt},
                    EndCase{max, max, std::nullopt},
                    EndCase{max - max_transfer, max_transfer, max},
                    EndCase{max - max_transfer + 1, max_transfer, std::nullopt}));

struct RoomCase {
    std::int64_t offset;
    std::int64_t wanted;
    std::int64_t room;
};

class RoomAt : public testing::TestWithParam<RoomCase> {};

// Unlike transfer_end, room_at shortens a request instead of refusing it.
TEST_P(RoomAt, ChunksStopAtTheLargestOffset) {
    const RoomCase &c = GetParam();
    EXPECT_EQ(room_at(c.offset, c.wanted), c.room);
}

// From max - 100 a wish for 65536 bytes is cut to 100, from max - 65536 it just fits, and at max
// no room is left.
INSTANTIATE_TEST_SUITE_P(Chunks, RoomAt,
                         testing::Values(RoomCase{0, 65536, 65536}, RoomCase{0, max, max},
                                         RoomCase{max - 100, 65536, 100},
                                         RoomCase{max - 65536, 65536, 65536},
                                         RoomCase{max, 65536, 0}, RoomCase{max, 0, 0},
                                         RoomCase{max - 1, max, 1}));

}  // namespace
