#include "platform/completion_port.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <new>

#include "platform/port_ring.h"

namespace quorvelin::platform {

namespace {

constexpr std::size_t initial_capacity = 256;

thread_local const char thread_token = 0;

}  // namespace

const void *this_thread_token() {
    return &thread_token;
}

Port *Port::create() {
    return new (std::nothrow) Port();
}

Port *Port::create_waking() {
    Port *port = create();
    if (port == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    port->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (port->wake_fd_ < 0) {
        port->release();
        return nullptr;
    }
    return port;
}

Port::~Port() {
    if (wake_fd_ >= 0)
        close(wake_fd_);
}

// A full counter (EAGAIN) is readable already: nothing is lost by ignoring it.
void Port::signal_wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wake_fd_, &one, sizeof one);
}

void Port::clear_wake() const {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = read(wake_fd_, &count, sizeof count);
}

bool Port::push(const CompletionPacket &packet) {
    bool wake = false;
    bool signal = false;
    {
        std::lock_guard lock(mutex_);
        if (size_ == ring_.size() && !grow())
            return false;
        ring_[(head_ + size_) % ring_.size()] = packet;
        ++size_;
        // A waiter that finds the queue non-empty takes everything it can and
        // wakes the next one itself when packets remain, so only the first
        // packet of an empty queue needs a wake-up.
        wake = size_ == 1 && waiters_ > 0;
        signal = size_ == 1 && wake_fd_ >= 0 && !quiet_;
    }
    if (wake)
        ready_.notify_one();
    if (signal)
        signal_wake();
    return true;
}

ULONG Port::pop(OVERLAPPED_ENTRY *entries, ULONG count, DWORD milliseconds, DWORD *error) {
    // Cleared before looking, so that a packet pushed after the look signals
    // again: the watcher can never sleep on a queue that holds packets.
    if (wake_fd_ >= 0)
        clear_wake();
    // Another thread takes what the ring completed too: the ring's owner reaps
    // it only while its loop runs.
    PortRing *ring = ring_here();
    if (ring != nullptr || has_ring()) {
        {
            std::lock_guard quiet(mutex_);
            quiet_ = true;
        }
        if (ring != nullptr)
            ring->reap();
        else
            reap_ring_elsewhere(*this);
    }
    ULONG removed = 0;
    bool wake_next = false;
    bool signal_again = false;
    {
        std::lock_guard lock(mutex_);
        quiet_ = false;
        if (!wait_for_packets(milliseconds)) {
            *error = shut_ ? ERROR_ABANDONED_WAIT_0 : WAIT_TIMEOUT;
            return 0;
        }
        removed = take(entries, count);
        wake_next = size_ > 0 && waiters_ > 0;
        signal_again = size_ > 0 && wake_fd_ >= 0;
    }
    if (wake_next)
        ready_.notify_one();
    // Packets left behind (the caller took a capped batch) call the watcher back.
    if (signal_again)
        signal_wake();
    return removed;
}

void Port::set_ring(PortRing *ring, const void *owner) {
    io_ring_.store(ring, std::memory_order_relaxed);
    io_ring_owner_.store(owner, std::memory_order_release);
}

void Port::shut() {
    port_closing(*this);
    {
        std::lock_guard lock(mutex_);
        shut_ = true;
    }
    ready_.notify_all();
}

bool Port::wait_for_packets(DWORD milliseconds) {
    ++waiters_;
    if (milliseconds == INFINITE) {
        while (!packets_or_shut())
            ready_.wait(mutex_);
    } else {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (!packets_or_shut() && ready_.wait_until(mutex_, deadline)) {
        }
    }
    --waiters_;
    return size_ > 0 && !shut_;
}

ULONG Port::take(OVERLAPPED_ENTRY *entries, ULONG count) {
    ULONG removed = 0;
    while (removed < count && size_ > 0) {
        const CompletionPacket &packet = ring_[head_];
        entries[removed++] =
            OVERLAPPED_ENTRY{packet.key, packet.overlapped, packet.status, packet.bytes};
        head_ = (head_ + 1) % ring_.size();
        --size_;
    }
    return removed;
}

bool Port::grow() {
    std::vector<CompletionPacket> bigger;
    try {
        bigger.resize(ring_.empty() ? initial_capacity : ring_.size() * 2);
    } catch (const std::bad_alloc &) {
        return false;
    }
    for (std::size_t i = 0; i < size_; ++i)
        bigger[i] = ring_[(head_ + i) % ring_.size()];
    ring_.swap(bigger);
    head_ = 0;
    return true;
}

Port *port_from_handle(HANDLE handle) {
    return static_cast<Port *>(object_from_handle(handle, ObjectKind::port));
}

}  // namespace quorvelin::platform
