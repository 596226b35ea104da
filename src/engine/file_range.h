// Where a transfer ends, checked against the largest offset a file can have.
// Python-free, so the arithmetic is testable on its own.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace quorvelin::engine {

// A file's byte offsets run below this: a transfer may end here, never past it.
inline constexpr std::int64_t largest_file_offset = std::numeric_limits<std::int64_t>::max();

// The end of `count` bytes at `offset` (both >= 0), or nothing when it would pass
// largest_file_offset. The system refuses such a transfer with EINVAL.
std::optional<std::int64_t> transfer_end(std::int64_t offset, std::int64_t count);

// How many of `wanted` bytes (>= 0) fit between `offset` (>= 0) and
// largest_file_offset: the size of a chunk the engine chooses itself.
std::int64_t room_at(std::int64_t offset, std::int64_t wanted);

}  // namespace quorvelin::engine
