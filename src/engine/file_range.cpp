/*
 * Bounds file ranges by subtracting from the limit, which cannot overflow for non-negative inputs.
 */
#include "engine/file_range.h"

#include <algorithm>

namespace quorvelin::engine {

std::optional<std::int64_t> transfer_end(std::int64_t offset, std::int64_t count) {
    // Ending exactly at the limit passes; adding first could overflow.
    if (offset > largest_file_offset - count) {
        return std::nullopt;
    }
    return offset + count;
}

std::int64_t room_at(std::int64_t offset, std::int64_t wanted) {
    return std::min(wanted, largest_file_offset - offset);
}

}  // namespace quorvelin::engine
