// One io_uring instance: reads, writes and flushes queued in its submission
// ring, their results taken from its completion ring, and the caller's eventfd
// signalled as completions arrive, so an event loop can watch the eventfd and
// reap on its own thread. A ring is used by one thread at a time; it takes no
// lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct io_uring_params;
struct io_uring_sqe;
struct io_uring_cqe;

namespace quorvelin::platform {

struct UringSettings {
    unsigned queue_depth = 256;   // SQ entries, at most 32768, rounded up to a power of two
    bool sqpoll = false;          // a kernel thread polls the SQ (IORING_SETUP_SQPOLL)
    unsigned max_io_workers = 0;  // 0: the kernel's io-wq limits; else both limits set to it
};

class UringRing {
public:
    // A ring whose completions signal `event_fd`, an eventfd the caller owns and
    // keeps open while the ring lives. Null with *why set when anything fails;
    // nothing is left open then.
    static std::unique_ptr<UringRing> create(const UringSettings &settings, int event_fd,
                                             std::string *why);
    // Unmaps and closes. Nothing may be in flight: the kernel would still write
    // into the buffers of requests that are.
    ~UringRing();
    UringRing(const UringRing &) = delete;
    UringRing &operator=(const UringRing &) = delete;

    // The setup flags in force, e.g. "COOP_TASKRUN, TASKRUN_FLAG", or "none".
    std::string_view flags_description() const { return flags_description_; }
    // How many requests may be in flight at once: the completion ring's size,
    // so that it never overflows.
    unsigned capacity() const { return cq_entries_; }
    // Queued or submitted requests, cancels included, whose completion has not
    // been reaped.
    unsigned in_flight() const { return in_flight_; }

    // Queues one request without submitting it; false when the submission ring
    // is full (submit makes room) or in_flight() == capacity(). user_data must
    // not be 0 (the ring's own requests use it). The descriptor stays open until
    // submit has handed the request over (the kernel looks it up then), the
    // buffer until the completion is reaped.
    bool queue_read(int fd, void *buffer, unsigned length, std::uint64_t offset,
                    std::uint64_t user_data);
    bool queue_write(int fd, const void *buffer, unsigned length, std::uint64_t offset,
                     std::uint64_t user_data);
    bool queue_fsync(int fd, std::uint64_t user_data);
    // Asks the kernel to cancel the request queued with target_user_data. The
    // cancel's own completion is never reported; the target, if cancelled,
    // completes with -ECANCELED.
    bool queue_cancel(std::uint64_t target_user_data);

    // Hands every queued request to the kernel: 0 once it took them all, else
    // -errno, and those it did not take stay queued (in_flight() counts them)
    // for the next submit or wait_for_completion.
    int submit();

    // Reports each available completion, up to `max`, as on_completion(context,
    // user_data, result), result being a byte count or -errno; returns how many
    // it reported. Each is removed before it is reported, so on_completion may
    // queue and submit (but not reap).
    unsigned reap(void (*on_completion)(void *context, std::uint64_t user_data,
                                        std::int32_t result),
                  void *context, unsigned max);

    // Submits what is queued, then blocks until `count` completions (at most
    // in_flight()) wait to be reaped; returns at once when nothing is in flight.
    // Used to drain a ring before its thread ends.
    void wait_for_completion(unsigned count = 1);

    // In a child made by fork: the inherited ring shares the parent's queues
    // and must never be entered. Unmaps and closes only; nothing but the
    // destructor, which then does nothing, may follow.
    void forget_after_fork();

private:
    UringRing() = default;
    bool map_rings(const io_uring_params &params, std::string *why);
    bool queue_request(std::uint8_t opcode, int fd, std::uint64_t address, unsigned length,
                       std::uint64_t offset, std::uint64_t user_data);
    unsigned unsubmitted() const;
    unsigned completions_ready() const;
    void run_pending_kernel_work();
    void release();

    int ring_fd_ = -1;
    bool sqpoll_ = false;
    std::string_view flags_description_ = "none";

    // The kernel's shared memory: one mapping for both rings where the kernel
    // offers it (cq_map_ is then null), and the SQE array.
    void *sq_map_ = nullptr;
    std::size_t sq_map_size_ = 0;
    void *cq_map_ = nullptr;
    std::size_t cq_map_size_ = 0;
    void *sqe_map_ = nullptr;
    std::size_t sqe_map_size_ = 0;

    unsigned *sq_head_ = nullptr;  // advanced by the kernel
    unsigned *sq_tail_ = nullptr;  // advanced by us at submit
    unsigned *sq_flags_ = nullptr;
    unsigned sq_mask_ = 0;
    unsigned sq_entries_ = 0;
    io_uring_sqe *sqes_ = nullptr;
    unsigned sq_queued_tail_ = 0;  // past the last SQE written, published at submit

    unsigned *cq_head_ = nullptr;  // advanced by us
    unsigned *cq_tail_ = nullptr;  // advanced by the kernel
    unsigned cq_mask_ = 0;
    unsigned cq_entries_ = 0;
    io_uring_cqe *cqes_ = nullptr;

    unsigned in_flight_ = 0;
};

}  // namespace quorvelin::platform
