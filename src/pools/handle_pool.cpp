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
    HANDLE handle = INVALID_HANDLE_VALUE;
    AcquireSRWLockExclusive(&lock_);
    auto entry = entries_.find(key);
    if (entry != entries_.end() && !entry->second.empty()) {
        handle = entry->second.back();
        entry->second.pop_back();
        --cached_count_;
    }
    ReleaseSRWLockExclusive(&lock_);
    return handle;
}

void HandlePool::discard_key(const HandleKey &key) {
    AcquireSRWLockExclusive(&lock_);
    auto entry = entries_.find(key);
    if (entry != entries_.end()) {
        close_all(entry->second);
        cached_count_ -= entry->second.size();
        entries_.erase(entry);
    }
    ReleaseSRWLockExclusive(&lock_);
}

void HandlePool::drain_handles() {
    AcquireSRWLockExclusive(&lock_);
    for (const auto &[key, handles] : entries_)
        close_all(handles);
    entries_.clear();
    cached_count_ = 0;
    ReleaseSRWLockExclusive(&lock_);
}

void HandlePool::set_limits(std::uint64_t max_per_key, std::uint64_t max_total) {
    AcquireSRWLockExclusive(&lock_);
    limits_ = {max_per_key, max_total};
    ReleaseSRWLockExclusive(&lock_);
}

HandlePoolLimits HandlePool::limits() const {
    AcquireSRWLockShared(&lock_);
    const HandlePoolLimits limits = limits_;
    ReleaseSRWLockShared(&lock_);
    return limits;
}

}  // namespace quorvelin::pools
