#include "engine/reservation_ledger.h"

#include <algorithm>
#include <new>

namespace quorvelin::engine {

ReservationLedger::Ticket ReservationLedger::record(const ReservedRange &range) {
    try {
        entries_.push_back(Entry{next_ticket_, range});
    } catch (const std::bad_alloc &) {
        return 0;
    }
    return next_ticket_++;
}

void ReservationLedger::settle(Ticket ticket, std::int64_t used, std::int64_t &position,
                               std::int64_t &size) {
    if (ticket < settled_below_) {
        return;  // a later write landed, or the size was set, since it was reserved
    }
    auto entry = std::lower_bound(
        entries_.begin(), entries_.end(), ticket,
        [](const Entry &candidate, Ticket wanted) { return candidate.ticket < wanted; });
    if (entry == entries_.end() || entry->ticket != ticket) {
        return;
    }
    if (entry->range.writes && used > 0) {
        // Bytes on the disk at this range: what was reserved below it stays.
        settled_below_ = ticket;
        entry = entries_.erase(entries_.begin(), entry);
    }
    entry->settled = true;
    entry->used = used;
    // The ranges at the end go back together, the last first, once none after
    // them is still running.
    while (!entries_.empty() && entries_.back().settled) {
        give_back(entries_.back(), position, size);
        entries_.pop_back();
    }
    while (!entries_.empty() && entries_.front().settled &&
           entries_.front().used >= entries_.front().range.length) {
        entries_.pop_front();
    }
}

void ReservationLedger::position_placed() {
    position_below_ = next_ticket_;
}

void ReservationLedger::size_placed() {
    entries_.clear();
    settled_below_ = next_ticket_;
    position_below_ = next_ticket_;
}

// Each test compares with the range's end: anything else means a later
// request, or the program, has moved it since, and it stays.
void ReservationLedger::give_back(const Entry &entry, std::int64_t &position,
                                  std::int64_t &size) const {
    const ReservedRange &range = entry.range;
    if (entry.used >= range.length) {
        return;
    }
    const std::int64_t reserved_end = range.offset + range.length;
    const std::int64_t used_end = range.offset + entry.used;
    if (range.moves_position && entry.ticket >= position_below_ && position == reserved_end) {
        position = used_end;
    }
    if (range.writes && size == reserved_end) {
        // A file grows only where bytes landed.
        size = std::max(range.size_before, entry.used > 0 ? used_end : 0);
    }
}

}  // namespace quorvelin::engine
