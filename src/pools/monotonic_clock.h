// Nanoseconds of the steady performance counter.
#pragma once

#include <cstdint>

std::uint64_t monotonic_ns();
