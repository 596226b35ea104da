#include "pools/monotonic_clock.h"

#include "platform/win32.h"

namespace quorvelin::pools {

namespace {

std::uint64_t counter_frequency() {
    LARGE_INTEGER frequency{};
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart > 0 ? static_cast<std::uint64_t>(frequency.QuadPart) : 1;
}

}  // namespace

std::uint64_t monotonic_ns() {
    static const std::uint64_t frequency = counter_frequency();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    const auto ticks = static_cast<std::uint64_t>(counter.QuadPart);
    // Split so that ticks * 1e9 cannot overflow (exact for frequencies up to 1.8e10).
    return ticks / frequency * 1'000'000'000 + ticks % frequency * 1'000'000'000 / frequency;
}

}  // namespace quorvelin::pools
