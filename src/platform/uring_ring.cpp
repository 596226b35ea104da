#include "platform/uring_ring.h"

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/uring_support.h"

namespace quorvelin::platform {

namespace {

constexpr unsigned most_entries = 32768;  // the kernel refuses larger rings

// Submissions refused for want of kernel memory are retried this often.
constexpr int refusals_tolerated = 16;

// The ring's indices are shared with the kernel: the side that advances one
// publishes with release what it wrote before, the other side reads with acquire.
unsigned load_acquire(unsigned *shared) {
    return std::atomic_ref<unsigned>(*shared).load(std::memory_order_acquire);
}

unsigned load_relaxed(unsigned *shared) {
    return std::atomic_ref<unsigned>(*shared).load(std::memory_order_relaxed);
}

void store_release(unsigned *shared, unsigned value) {
    std::atomic_ref<unsigned>(*shared).store(value, std::memory_order_release);
}

template <typename T>
T *at_offset(void *base, unsigned offset) {
    return reinterpret_cast<T *>(static_cast<char *>(base) + offset);
}

void explain(std::string *why, const char *what, int error) {
    if (why == nullptr)
        return;
    char text[160];
    std::snprintf(text, sizeof text, "%s failed: %s", what, describe_errno(error).text);
    try {
        *why = text;
    } catch (const std::bad_alloc &) {
        why->clear();
    }
}

void *map_shared(int ring_fd, std::size_t size, off_t offset) {
    void *mapping =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring_fd, offset);
    return mapping == MAP_FAILED ? nullptr : mapping;
}

void unmap(void *&mapping, std::size_t size) {
    if (mapping != nullptr)
        ::munmap(mapping, size);
    mapping = nullptr;
}

}  // namespace

std::unique_ptr<UringRing> UringRing::create(const UringSettings &settings, int event_fd,
                                             std::string *why) {
    std::unique_ptr<UringRing> ring(new (std::nothrow) UringRing());
    if (ring == nullptr) {
        explain(why, "allocating the ring", ENOMEM);
        return nullptr;
    }
    const unsigned entries = std::clamp(settings.queue_depth, 1u, most_entries);
    const unsigned polling = settings.sqpoll ? IORING_SETUP_SQPOLL : 0;
    // A finished request then waits for the submitting thread's next entry into
    // the kernel instead of interrupting it while it runs (asleep, it is still
    // woken), and the SQ flags say when such work waits, so that reap runs it.
    // SQPOLL and kernels before 5.19 refuse these flags (EINVAL).
    io_uring_params params{};
    params.flags = polling | IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG;
    ring->ring_fd_ = uring_setup(entries, &params);
    if (ring->ring_fd_ < 0 && errno == EINVAL) {
        params = {};
        params.flags = polling;
        ring->ring_fd_ = uring_setup(entries, &params);
    }
    if (ring->ring_fd_ < 0) {
        explain(why, "io_uring_setup", errno);
        return nullptr;
    }
    if (!ring->map_rings(params, why))
        return nullptr;
    if (uring_register(ring->ring_fd_, IORING_REGISTER_EVENTFD, &event_fd, 1) < 0) {
        explain(why, "IORING_REGISTER_EVENTFD", errno);
        return nullptr;
    }
    if (settings.max_io_workers != 0) {
        unsigned limits[2] = {settings.max_io_workers, settings.max_io_workers};
        if (uring_register(ring->ring_fd_, IORING_REGISTER_IOWQ_MAX_WORKERS, limits, 2) < 0) {
            explain(why, "IORING_REGISTER_IOWQ_MAX_WORKERS", errno);
            return nullptr;
        }
    }
    ring->sqpoll_ = (params.flags & IORING_SETUP_SQPOLL) != 0;
    if (ring->sqpoll_)
        ring->flags_description_ = "SQPOLL";
    else if ((params.flags & IORING_SETUP_COOP_TASKRUN) != 0)
        ring->flags_description_ = "COOP_TASKRUN, TASKRUN_FLAG";
    return ring;
}

bool UringRing::map_rings(const io_uring_params &params, std::string *why) {
    sq_map_size_ = params.sq_off.array + params.sq_entries * sizeof(unsigned);
    cq_map_size_ = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
    const bool single_mapping = (params.features & IORING_FEAT_SINGLE_MMAP) != 0;
    if (single_mapping)
        sq_map_size_ = std::max(sq_map_size_, cq_map_size_);
    sq_map_ = map_shared(ring_fd_, sq_map_size_, IORING_OFF_SQ_RING);
    if (sq_map_ == nullptr) {
        explain(why, "mapping the submission ring", errno);
        return false;
    }
    void *cq_base = sq_map_;
    if (!single_mapping) {
        cq_map_ = cq_base = map_shared(ring_fd_, cq_map_size_, IORING_OFF_CQ_RING);
        if (cq_map_ == nullptr) {
            explain(why, "mapping the completion ring", errno);
            return false;
        }
    }
    sqe_map_size_ = params.sq_entries * sizeof(io_uring_sqe);
    sqe_map_ = map_shared(ring_fd_, sqe_map_size_, IORING_OFF_SQES);
    if (sqe_map_ == nullptr) {
        explain(why, "mapping the SQE array", errno);
        return false;
    }

    sq_head_ = at_offset<unsigned>(sq_map_, params.sq_off.head);
    sq_tail_ = at_offset<unsigned>(sq_map_, params.sq_off.tail);
    sq_flags_ = at_offset<unsigned>(sq_map_, params.sq_off.flags);
    sq_mask_ = *at_offset<unsigned>(sq_map_, params.sq_off.ring_mask);
    sq_entries_ = *at_offset<unsigned>(sq_map_, params.sq_off.ring_entries);
    sqes_ = static_cast<io_uring_sqe *>(sqe_map_);
    sq_queued_tail_ = *sq_tail_;
    // The SQE at slot i always goes out as entry i: the indirection array is
    // filled once, and the release of the first tail publishes it.
    unsigned *indices = at_offset<unsigned>(sq_map_, params.sq_off.array);
    for (unsigned i = 0; i < sq_entries_; ++i)
        indices[i] = i;

    cq_head_ = at_offset<unsigned>(cq_base, params.cq_off.head);
    cq_tail_ = at_offset<unsigned>(cq_base, params.cq_off.tail);
    cq_mask_ = *at_offset<unsigned>(cq_base, params.cq_off.ring_mask);
    cq_entries_ = *at_offset<unsigned>(cq_base, params.cq_off.ring_entries);
    cqes_ = at_offset<io_uring_cqe>(cq_base, params.cq_off.cqes);
    return true;
}

UringRing::~UringRing() {
    release();
}

void UringRing::release() {
    unmap(sqe_map_, sqe_map_size_);
    unmap(cq_map_, cq_map_size_);
    unmap(sq_map_, sq_map_size_);
    if (ring_fd_ >= 0)
        ::close(ring_fd_);
    ring_fd_ = -1;
    in_flight_ = 0;
}

void UringRing::forget_after_fork() {
    release();
}

bool UringRing::queue_request(std::uint8_t opcode, int fd, std::uint64_t address, unsigned length,
                              std::uint64_t offset, std::uint64_t user_data) {
    if (in_flight_ == cq_entries_ || sq_queued_tail_ - load_acquire(sq_head_) == sq_entries_)
        return false;
    io_uring_sqe *sqe = &sqes_[sq_queued_tail_ & sq_mask_];
    std::memset(sqe, 0, sizeof *sqe);
    sqe->opcode = opcode;
    sqe->fd = fd;
    sqe->addr = address;
    sqe->len = length;
    sqe->off = offset;
    sqe->user_data = user_data;
    ++sq_queued_tail_;
    ++in_flight_;
    return true;
}

bool UringRing::queue_read(int fd, void *buffer, unsigned length, std::uint64_t offset,
                           std::uint64_t user_data) {
    return queue_request(IORING_OP_READ, fd, reinterpret_cast<std::uintptr_t>(buffer), length,
                         offset, user_data);
}

bool UringRing::queue_write(int fd, const void *buffer, unsigned length, std::uint64_t offset,
                            std::uint64_t user_data) {
    return queue_request(IORING_OP_WRITE, fd, reinterpret_cast<std::uintptr_t>(buffer), length,
                         offset, user_data);
}

bool UringRing::queue_fsync(int fd, std::uint64_t user_data) {
    return queue_request(IORING_OP_FSYNC, fd, 0, 0, 0, user_data);
}

bool UringRing::queue_cancel(std::uint64_t target_user_data) {
    return queue_request(IORING_OP_ASYNC_CANCEL, -1, target_user_data, 0, 0, 0);
}

unsigned UringRing::unsubmitted() const {
    return sq_queued_tail_ - load_acquire(sq_head_);
}

unsigned UringRing::completions_ready() const {
    return load_acquire(cq_tail_) - load_relaxed(cq_head_);
}

int UringRing::submit() {
    if (sqpoll_) {
        // The kernel's thread takes what the tail publishes, but sleeps after an
        // idle spell and must then be woken. It sets the flag before its last
        // look at the tail; sequentially consistent accesses keep our tail store
        // before our flag load.
        std::atomic_ref<unsigned>(*sq_tail_).store(sq_queued_tail_, std::memory_order_seq_cst);
        if ((std::atomic_ref<unsigned>(*sq_flags_).load(std::memory_order_seq_cst) &
             IORING_SQ_NEED_WAKEUP) == 0)
            return 0;
        while (uring_enter(ring_fd_, 0, 0, IORING_ENTER_SQ_WAKEUP) < 0) {
            if (errno != EINTR)
                return -errno;
        }
        return 0;
    }
    store_release(sq_tail_, sq_queued_tail_);
    int refusals = 0;
    for (unsigned pending; (pending = unsubmitted()) != 0;) {
        const int taken = uring_enter(ring_fd_, pending, 0, 0);
        if (taken > 0)
            continue;  // an SQE that failed to start ends the call early, with its CQE posted
        const int error = taken == 0 ? EAGAIN : errno;
        if (error == EINTR)
            continue;
        if ((error != EAGAIN && error != EBUSY) || ++refusals == refusals_tolerated)
            return -error;
        // Kernel memory for requests ran short or completions overflowed:
        // completing the work waiting for this thread and flushing the
        // overflow frees both.
        uring_enter(ring_fd_, 0, 0, IORING_ENTER_GETEVENTS);
        ::sched_yield();
    }
    return 0;
}

void UringRing::run_pending_kernel_work() {
    // Under COOP_TASKRUN finished requests may wait as work for this thread,
    // and completions that found the ring full wait in the kernel's overflow
    // list; entering the kernel posts both.
    if ((load_relaxed(sq_flags_) & (IORING_SQ_TASKRUN | IORING_SQ_CQ_OVERFLOW)) != 0)
        uring_enter(ring_fd_, 0, 0, IORING_ENTER_GETEVENTS);
}

unsigned UringRing::reap(void (*on_completion)(void *context, std::uint64_t user_data,
                                               std::int32_t result),
                         void *context, unsigned max) {
    run_pending_kernel_work();
    unsigned reported = 0;
    unsigned head = load_relaxed(cq_head_);
    unsigned tail = load_acquire(cq_tail_);
    while (reported < max) {
        if (head == tail) {
            tail = load_acquire(cq_tail_);
            if (head == tail)
                break;
        }
        const io_uring_cqe &cqe = cqes_[head & cq_mask_];
        const std::uint64_t user_data = cqe.user_data;
        const std::int32_t result = cqe.res;
        // Released before the report, so that requests on_completion submits
        // find room for their completions.
        store_release(cq_head_, ++head);
        --in_flight_;
        if (user_data != 0) {
            on_completion(context, user_data, result);
            ++reported;
        }
    }
    return reported;
}

void UringRing::wait_for_completion(unsigned count) {
    if (unsubmitted() != 0)
        submit();
    // Requests still queued after a failed submit cannot complete; SQPOLL's
    // thread takes them by itself.
    const unsigned can_complete = sqpoll_ ? in_flight_ : in_flight_ - unsubmitted();
    const unsigned wanted = std::min(count, can_complete);
    while (completions_ready() < wanted) {
        if (uring_enter(ring_fd_, 0, wanted, IORING_ENTER_GETEVENTS) < 0 && errno != EINTR)
            return;
    }
}

}  // namespace quorvelin::platform
