#include "platform/io_worker_count.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace quorvelin::platform {

namespace {

// Set by the module, read by the thread starting the pool. Release/acquire:
// what the module set up before handing the source over is visible to that thread.
std::atomic<std::uint32_t (*)()> count_source{nullptr};
std::atomic<std::uint32_t (*)()> limit_source{nullptr};

constexpr unsigned most_threads = 128;

// Pool threads block in pread/pwrite. Where data is cached a thread is busy
// copying, so about one per core keeps the cores busy; where it waits for the
// device, more outstanding requests let the device work in parallel. Twice the
// cores covers both, four at least lets a small machine overlap a few disk
// waits, and beyond 32 a device gains no throughput while threads cost memory
// and switches.
constexpr unsigned automatic_per_core = 2;
constexpr unsigned automatic_least = 4;
constexpr unsigned automatic_most = 32;

// Threads stuck in requests cost a 256 KiB stack each and nothing else; the
// limit only bounds what a storm of hung requests can make the pool start.
constexpr unsigned default_limit = 64;
constexpr unsigned largest_limit = 1024;

// The cores this process may run on (its affinity mask, which containers narrow).
unsigned usable_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

}  // namespace

void set_io_worker_count_source(std::uint32_t (*source)()) {
    count_source.store(source, std::memory_order_release);
}

unsigned io_worker_count_to_start() {
    const auto source = count_source.load(std::memory_order_acquire);
    const std::uint32_t configured = source != nullptr ? source() : 0;
    if (configured != 0)
        return std::min<unsigned>(configured, most_threads);
    return std::clamp(usable_cores() * automatic_per_core, automatic_least, automatic_most);
}

void set_io_thread_limit_source(std::uint32_t (*source)()) {
    limit_source.store(source, std::memory_order_release);
}

unsigned io_thread_limit() {
    const auto source = limit_source.load(std::memory_order_acquire);
    const std::uint32_t configured = source != nullptr ? source() : default_limit;
    return std::clamp<unsigned>(configured, 1, largest_limit);
}

}  // namespace quorvelin::platform
