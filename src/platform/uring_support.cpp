#include "platform/uring_support.h"

#include <fcntl.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <new>

#include "platform/test_hooks.h"

namespace quorvelin::platform {

namespace {

struct Reason {
    char text[160];
};

struct Named {
    unsigned value;
    const char *name;
};

// All present from Linux 5.12, which is the oldest kernel the ring supports:
// NODROP: no completion is lost, even when the completion ring is full.
// SUBMIT_STABLE: a submitted SQE has been copied, so its slot can be reused.
// FAST_POLL: a read of a pipe waits on a poll, not in an io-wq thread.
// NATIVE_WORKERS (5.12): io-wq threads are threads of this process, with its
// credentials and limits, and a fork does not share them.
constexpr Named required_features[] = {
    {IORING_FEAT_NODROP, "IORING_FEAT_NODROP"},
    {IORING_FEAT_SUBMIT_STABLE, "IORING_FEAT_SUBMIT_STABLE"},
    {IORING_FEAT_FAST_POLL, "IORING_FEAT_FAST_POLL"},
    {IORING_FEAT_NATIVE_WORKERS, "IORING_FEAT_NATIVE_WORKERS"},
};

constexpr Named required_operations[] = {
    {IORING_OP_READ, "IORING_OP_READ"},
    {IORING_OP_WRITE, "IORING_OP_WRITE"},
    {IORING_OP_FSYNC, "IORING_OP_FSYNC"},
    {IORING_OP_ASYNC_CANCEL, "IORING_OP_ASYNC_CANCEL"},
};

// Room for every operation code the kernel may report (they fit in a byte).
constexpr unsigned probe_entries = 256;

// kernel.io_uring_disabled: 2 refuses everyone, 1 everyone outside
// kernel.io_uring_group (io_uring_setup then fails with EPERM). Kernels before
// 6.6 have no such setting: -1, as when it cannot be read.
int io_uring_disabled_setting() {
    const int fd = ::open("/proc/sys/kernel/io_uring_disabled", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char digit = 0;
    const ssize_t got = ::read(fd, &digit, 1);
    ::close(fd);
    return got == 1 && digit >= '0' && digit <= '9' ? digit - '0' : -1;
}

// Leaves reason empty when the kernel can do every operation the ring queues.
void check_operations(int ring_fd, Reason &reason) {
    constexpr std::size_t size = sizeof(io_uring_probe) + probe_entries * sizeof(io_uring_probe_op);
    alignas(io_uring_probe) std::byte storage[size] = {};
    auto *probe = std::launder(reinterpret_cast<io_uring_probe *>(storage));
    if (uring_register(ring_fd, IORING_REGISTER_PROBE, probe, probe_entries) < 0) {
        std::snprintf(reason.text, sizeof reason.text, "IORING_REGISTER_PROBE failed: %s",
                      describe_errno(errno).text);
        return;
    }
    for (const Named &operation : required_operations) {
        if (operation.value > probe->last_op ||
            (probe->ops[operation.value].flags & IO_URING_OP_SUPPORTED) == 0) {
            std::snprintf(reason.text, sizeof reason.text, "io_uring cannot do %s", operation.name);
            return;
        }
    }
}

Reason probe() {
    Reason reason{};
    const int disabled = io_uring_disabled_setting();
    if (disabled == 2) {
        std::snprintf(reason.text, sizeof reason.text, "kernel.io_uring_disabled is 2");
        return reason;
    }
    io_uring_params params{};
    const int ring_fd = uring_setup(1, &params);
    if (ring_fd < 0) {
        const int error = errno;
        std::snprintf(reason.text, sizeof reason.text, "io_uring_setup failed: %s%s",
                      describe_errno(error).text,
                      disabled == 1 && error == EPERM ? "; kernel.io_uring_disabled is 1" : "");
        return reason;
    }
    for (const Named &feature : required_features) {
        if ((params.features & feature.value) == 0) {
            std::snprintf(reason.text, sizeof reason.text,
                          "io_uring lacks %s (Linux 5.12 or later has it)", feature.name);
            ::close(ring_fd);
            return reason;
        }
    }
    check_operations(ring_fd, reason);
    ::close(ring_fd);
    return reason;
}

const Reason &probed_reason() {
    static const Reason reason = probe();
    return reason;
}

// Set only by the test hook, while nothing else asks.
std::atomic<bool> forced{false};
Reason forced_reason;

}  // namespace

int uring_setup(unsigned entries, io_uring_params *params) {
    return static_cast<int>(::syscall(__NR_io_uring_setup, entries, params));
}

int uring_enter(int ring_fd, unsigned to_submit, unsigned min_complete, unsigned flags) {
    return static_cast<int>(
        ::syscall(__NR_io_uring_enter, ring_fd, to_submit, min_complete, flags, nullptr, 0));
}

int uring_register(int ring_fd, unsigned opcode, void *argument, unsigned count) {
    return static_cast<int>(::syscall(__NR_io_uring_register, ring_fd, opcode, argument, count));
}

ErrnoText describe_errno(int error) {
    ErrnoText description{};
    const char *text = ::strerrordesc_np(error);
    const char *name = ::strerrorname_np(error);
    if (text != nullptr && name != nullptr)
        std::snprintf(description.text, sizeof description.text, "%s (%s)", text, name);
    else
        std::snprintf(description.text, sizeof description.text, "errno %d", error);
    return description;
}

std::string_view uring_unavailable_reason() {
    if (forced.load(std::memory_order_acquire))
        return forced_reason.text;
    return probed_reason().text;
}

}  // namespace quorvelin::platform

QUORVELIN_TEST_HOOK int quorvelin_uring_force_unavailable(const char *reason) {
    using namespace quorvelin::platform;
    forced.store(false, std::memory_order_relaxed);
    if (reason == nullptr || reason[0] == '\0')
        return 0;
    const int length = std::snprintf(forced_reason.text, sizeof forced_reason.text, "%s", reason);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof forced_reason.text)
        return -1;
    forced.store(true, std::memory_order_release);
    return 0;
}
