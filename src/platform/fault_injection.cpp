/*
 * Keeps a list of faults armed against file reads and writes and hands the first match to a
 * transfer that asks through take_fault. Stall and hang faults carry a numbered ticket, held until
 * release_fault_tickets moves the release mark past it; fault_released polls that mark and
 * wait_while_held sleeps on it. The state sits in one process-wide table under one mutex.
 */
#include "platform/fault_injection.h"

#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "platform/file_object.h"
#include "platform/fork_child.h"
#include "platform/mutex.h"
#include "platform/never_destroyed.h"

namespace quorvelin::platform {

// Only a hint, hence the relaxed stores: take decides from armed_ under the lock, so a stale true
// costs no more than an empty result.
std::atomic<bool> any_fault_armed{false};

namespace {

constexpr unsigned fault_reads = 1;
constexpr unsigned fault_writes = 2;

struct ArmedFault {
    std::uint64_t device;
    std::uint64_t inode;
    unsigned transfers;  // fault_reads | fault_writes
    FaultKind kind;
    int value;
    unsigned remaining;

    bool matches(const File &file, RequestKind transfer) const {
        const unsigned bit = transfer == RequestKind::read ? fault_reads : fault_writes;
        // Both numbers must be zero to match whatever file; a single zero is compared as an
        // ordinary value.
        const bool any_file = device == 0 && inode == 0;
        return (transfers & bit) != 0 &&
               (any_file || (file.device() == device && file.inode() == inode));
    }
};

// Lock order: mutex_ is never held while the backend's lock is taken.
class FaultTable {
public:
    // False when memory for the entry cannot be found.
    bool arm(const ArmedFault &fault) {
        std::lock_guard lock(mutex_);
        try {
            armed_.push_back(fault);
        } catch (const std::bad_alloc &) {
            return false;
        }
        any_fault_armed.store(true, std::memory_order_relaxed);
        return true;
    }

    FaultAction take(const File &file, RequestKind transfer) {
        std::lock_guard lock(mutex_);
        for (auto it = armed_.begin(); it != armed_.end(); ++it) {
            if (!it->matches(file, transfer))
                continue;
            // Copied out before the entry can be erased. Ticket 0 stays with the kinds that hold
            // nothing and counts as released from the start.
            FaultAction action{it->kind, it->value, 0};
            if (action.kind == FaultKind::stall || action.kind == FaultKind::hang)
                action.ticket = next_ticket_++;
            // An entry armed with count 2 serves two transfers and goes with the second. The erase
            // invalidates `it`, so the loop must not continue past here.
            if (--it->remaining == 0)
                armed_.erase(it);
            any_fault_armed.store(!armed_.empty(), std::memory_order_relaxed);
            return action;
        }
        return {};
    }

    bool released(std::uint64_t ticket) const {
        return ticket < released_below_.load(std::memory_order_acquire);
    }

    void wait_while_held(std::uint64_t ticket) {
        std::lock_guard lock(mutex_);
        ++hung_;
        // Checked again after each wake-up, which may be spurious; a ticket released before its
        // request got here does not wait.
        while (!released(ticket))
            release_.wait(mutex_);
        --hung_;
    }

    unsigned hung() {
        std::lock_guard lock(mutex_);
        return hung_;
    }

    // Every ticket handed out so far, including requests not yet held.
    void release_all() {
        {
            // The mark moves under mutex_ so that a waiter cannot check it, miss the change and
            // then sleep through the notify.
            std::lock_guard lock(mutex_);
            released_below_.store(next_ticket_, std::memory_order_release);
        }
        release_.notify_all();
    }

    // Tickets already issued stay held. A full clear disarms first and releases second, or a
    // transfer could take a new ticket in between.
    void disarm_all() {
        std::lock_guard lock(mutex_);
        armed_.clear();
        any_fault_armed.store(false, std::memory_order_relaxed);
    }

    // The parent's hung requests and the threads waiting for them do not exist
    // in a fork child; armed faults and tickets carry over.
    void renew_in_child() {
        // A parent thread may have held the mutex at the fork and cannot unlock it in the child,
        // so both objects are rebuilt in place before the lock below.
        std::construct_at(&mutex_);
        std::construct_at(&release_);
        std::lock_guard lock(mutex_);
        hung_ = 0;
    }

private:
    Mutex mutex_;
    ConditionVariable release_;  // released_below_ moved
    std::vector<ArmedFault> armed_ GUARDED_BY(mutex_);
    // Starts level with released_below_: ticket 1 is held, as 1 < 1 is false, until a release
    // moves the mark to 2 or beyond.
    std::uint64_t next_ticket_ GUARDED_BY(mutex_) = 1;
    std::atomic<std::uint64_t> released_below_{1};  // written under mutex_, read anywhere
    unsigned hung_ GUARDED_BY(mutex_) = 0;
};

// A hung request may still wait on it during exit.
FaultTable &fault_table() {
    watch_forks();
    return never_destroyed<FaultTable>();
}

// A count of 0 is refused because take decrements before it tests, and 0 would wrap to the largest
// unsigned. The kind range check must precede arm_fault's cast to FaultKind.
bool valid_arm(unsigned transfers, unsigned kind, int value, unsigned count) {
    if (transfers == 0 || (transfers & ~(fault_reads | fault_writes)) != 0 || count == 0)
        return false;
    if (kind < static_cast<unsigned>(FaultKind::fail) ||
        kind > static_cast<unsigned>(FaultKind::miss))
        return false;
    return value >= 0 && (kind != static_cast<unsigned>(FaultKind::fail) || value > 0);
}

}  // namespace

void renew_fault_table_in_child() {
    fault_table().renew_in_child();
}

FaultAction take_fault(const File &file, RequestKind kind) {
    return fault_table().take(file, kind);
}

bool fault_released(std::uint64_t ticket) {
    return fault_table().released(ticket);
}

void wait_while_held(std::uint64_t ticket) {
    fault_table().wait_while_held(ticket);
}

bool arm_fault(std::uint64_t device, std::uint64_t inode, unsigned transfers, unsigned kind,
               int value, unsigned count) {
    return valid_arm(transfers, kind, value, count) &&
           fault_table().arm(
               ArmedFault{device, inode, transfers, static_cast<FaultKind>(kind), value, count});
}

unsigned hung_request_count() {
    return fault_table().hung();
}

void release_fault_tickets() {
    fault_table().release_all();
}

void disarm_faults() {
    fault_table().disarm_all();
}

}  // namespace quorvelin::platform
