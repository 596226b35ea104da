/*
 * Reads the steady clock as unsigned nanoseconds; only differences between two readings carry
 * meaning.
 */
#include "pools/monotonic_clock.h"

#include <chrono>

namespace quorvelin::pools {

std::uint64_t monotonic_ns() {
    const auto since_boot = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_boot).count());
}

}  // namespace quorvelin::pools
