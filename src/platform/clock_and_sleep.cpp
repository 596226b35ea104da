// The performance counter is CLOCK_MONOTONIC in nanoseconds; Sleep takes milliseconds.
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error_tables.h"
#include "platform/win32.h"

namespace quorvelin::platform {
namespace {

constexpr LONGLONG nanoseconds_per_second = 1'000'000'000;

}  // namespace
}  // namespace quorvelin::platform

using namespace quorvelin::platform;

BOOL QueryPerformanceCounter(LARGE_INTEGER *count) {
    if (count == nullptr)
        return fail_with(ERROR_INVALID_PARAMETER);
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    count->QuadPart = now.tv_sec * nanoseconds_per_second + now.tv_nsec;
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER *frequency) {
    if (frequency == nullptr)
        return fail_with(ERROR_INVALID_PARAMETER);
    frequency->QuadPart = nanoseconds_per_second;
    return TRUE;
}

// Sleep(0) gives up the rest of the time slice; INFINITE never returns, as on
// Windows. A signal handler running in between does not shorten the sleep.
void Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    if (milliseconds == INFINITE) {
        for (;;)
            pause();
    }
    timespec remaining{static_cast<time_t>(milliseconds / 1000),
                       static_cast<long>(milliseconds % 1000) * 1'000'000L};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}
