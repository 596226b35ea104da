// Deferred destruction of finished operation records, one list per thread.
//
// Destruction is batched off the dispatch path, and a dispatched record stays
// readable for at least a second, so that a stray second packet for it still
// finds it claimed. The clock and the destruction are supplied by the caller,
// which keeps this free of Python and of real time (and testable).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace quorvelin::pools {

inline constexpr std::uint64_t retired_record_age_ns = 1'000'000'000;
// A retirement that brings the list to this many entries sweeps at once.
inline constexpr std::size_t retired_list_sweep_bound = 256;

template <typename Record>
class RetiredList {
public:
    // `destroy` must not retire into this list.
    template <typename Destroy>
    void retire(Record *record, std::uint64_t now_ns, Destroy &&destroy) {
        entries_.push_back({record, now_ns});
        if (entries_.size() >= retired_list_sweep_bound)
            sweep(now_ns, destroy);
    }

    // Destroys every entry retired at least retired_record_age_ns before now_ns;
    // the others keep their order. Entries are in the order of a monotonic clock,
    // so the walk stops at the first young one: a list held at the bound by a
    // busy thread costs one comparison per retirement, not one per entry.
    template <typename Destroy>
    void sweep(std::uint64_t now_ns, Destroy &&destroy) {
        while (!entries_.empty() && now_ns >= entries_.front().retired_ns &&
               now_ns - entries_.front().retired_ns >= retired_record_age_ns) {
            Record *record = entries_.front().record;
            entries_.pop_front();
            destroy(record);
        }
    }

    template <typename Destroy>
    void destroy_all(Destroy &&destroy) {
        for (const Entry &entry : entries_)
            destroy(entry.record);
        entries_.clear();
    }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

private:
    struct Entry {
        Record *record;
        std::uint64_t retired_ns;
    };

    std::deque<Entry> entries_;  // in order of retirement, so of retirement time
};

}  // namespace quorvelin::pools
