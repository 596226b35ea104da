// Nanoseconds of the steady clock.
#pragma once

#include <cstdint>

namespace quorvelin::pools {

std::uint64_t monotonic_ns();

}  // namespace quorvelin::pools
