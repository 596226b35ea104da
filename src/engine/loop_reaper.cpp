/*
 * Polls one loop's completion port and dispatches what arrived; the callback path then drains the
 * delivery queue, the other path repeats and leaves results queued.
 */
#include "engine/loop_reaper.h"

#include <array>
#include <stdexcept>
#include <utility>

#include "engine/dispatch.h"
#include "platform/waking_port.h"

namespace quorvelin::engine {

LoopReaper::LoopReaper(std::shared_ptr<DeliveryQueue> delivery)
    : port_(platform::create_waking_port()),
      delivery_(std::move(delivery)) {
    if (port_ == nullptr) {
        throw std::runtime_error("Failed to create the loop's completion port");
    }
    wake_descriptor_ = platform::port_wake_descriptor(port_);
}

LoopReaper::~LoopReaper() {
    close();
}

void LoopReaper::close() {
    if (port_ != nullptr) {
        // Null afterwards, so closing again, as the destructor does, has no effect.
        CloseHandle(std::exchange(port_, nullptr));
    }
}

ULONG LoopReaper::take_and_dispatch() {
    std::array<OVERLAPPED_ENTRY, batch_limit> entries;
    ULONG removed = 0;
    // Timeout 0 never waits; an empty or closed port yields 0.
    if (port_ == nullptr ||
        !GetQueuedCompletionStatusEx(port_, entries.data(), batch_limit, &removed, 0, FALSE)) {
        return 0;
    }
    dispatch_packets(entries.data(), removed);
    return removed;
}

void LoopReaper::reap() {
    reaping_ = true;
    take_and_dispatch();
    reaping_ = false;
    delivery_->drain();
}

void LoopReaper::dispatch_waiting() {
    // A full 256 may leave more behind; 255 or fewer ends the loop.
    while (take_and_dispatch() == batch_limit) {
    }
}

}  // namespace quorvelin::engine
