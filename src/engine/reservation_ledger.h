// The ranges a file's requests took from its position and cached size, in the
// order they took them, until each can no longer give anything back.
//
// A request that uses less than it reserved (a failed or short write, a short
// read) gives back the rest once nothing reserved after it is still running,
// so that a run of failures at the end goes back together: the position and
// size end where the last byte that landed does, whatever order the requests
// finish in. A write that lands bytes settles everything reserved before it
// (nothing below data on the disk can be given back), and so does a truncation;
// a seek settles the position, not the size.
//
// Python-free; not thread-safe: the owner (a session) guards it with its mutex.
#pragma once

#include <cstdint>
#include <deque>

namespace quorvelin::engine {

// A range taken from the position or beyond the cached size.
struct ReservedRange {
    std::int64_t offset = 0;
    std::int64_t length = 0;
    std::int64_t size_before = 0;  // the cached size before the request raised it
    bool moves_position = false;   // the request advanced the position past the range
    bool writes = false;           // the range grows the file when bytes land in it
};

class ReservationLedger {
public:
    using Ticket = std::uint64_t;  // 0 names no entry

    // Records a range just reserved; its ticket goes with the request. A range
    // that cannot be recorded (no memory) gets 0 and never gives anything back.
    Ticket record(const ReservedRange &range);
    // The request finished (or was withdrawn) having used `used` bytes from the
    // start of its range: gives back to the file's position and cached size
    // whatever can be given back now.
    void settle(Ticket ticket, std::int64_t used, std::int64_t &position, std::int64_t &size);
    // The program placed the position itself: no range reserved so far gives
    // the position back (their sizes still can).
    void position_placed();
    // The program set the file's length itself: nothing reserved so far gives
    // anything back.
    void size_placed();

    bool empty() const { return entries_.empty(); }

private:
    struct Entry {
        Ticket ticket;
        ReservedRange range;
        bool settled = false;
        std::int64_t used = 0;
    };

    void give_back(const Entry &entry, std::int64_t &position, std::int64_t &size) const;

    std::deque<Entry> entries_;  // tickets ascending; every entry not yet settled is here
    Ticket next_ticket_ = 1;
    Ticket settled_below_ = 1;   // entries with smaller tickets give back nothing
    Ticket position_below_ = 1;  // entries with smaller tickets give back no position
};

}  // namespace quorvelin::engine
