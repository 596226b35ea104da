/*
 * Keeps a stack of open handles for each key, with a running total, under one reader-writer lock.
 * Taking a handle passes its ownership to the caller, while discarding and draining close the
 * handles with the lock still held. The limits sit under the same lock but affect none of these
 * steps.
 */
#include "pools/handle_pool.h"

namespace quorvelin::pools {

namespace {

void close_all(const std::vector<HANDLE> &handles) {
    for (HANDLE handle : handles)
        CloseHandle(handle);  // a failure leaves nothing to undo
}

}  // namespace

HandlePool &HandlePool::instance() {
    static HandlePool *const pool = new HandlePool();  // thread-safe one-time construction
    return *pool;
}

HANDLE HandlePool::take_handle(const HandleKey &key) {
    platform::ExclusiveLock hold(lock_);
    auto entry = entries_.find(key);
    // Taking a key's last handle leaves its empty stack in the map, so a found key can still be a
    // miss.
    if (entry == entries_.end() || entry->second.empty())
        return INVALID_HANDLE_VALUE;
    const HANDLE handle = entry->second.back();
    entry->second.pop_back();
    --cached_count_;
    return handle;
}

void HandlePool::discard_key(const HandleKey &key) {
    platform::ExclusiveLock hold(lock_);
    auto entry = entries_.find(key);
    if (entry != entries_.end()) {
        close_all(entry->second);
        // Must come before the erase, which destroys the vector being counted.
        cached_count_ -= entry->second.size();
        entries_.erase(entry);
    }
}

void HandlePool::drain_handles() {
    platform::ExclusiveLock hold(lock_);
    for (const auto &[key, handles] : entries_)
        close_all(handles);
    entries_.clear();
    cached_count_ = 0;
}

void HandlePool::set_limits(std::uint64_t max_per_key, std::uint64_t max_total) {
    platform::ExclusiveLock hold(lock_);
    limits_ = {max_per_key, max_total};
}

HandlePoolLimits HandlePool::limits() const {
    platform::SharedLock hold(lock_);
    return limits_;
}

}  // namespace quorvelin::pools
