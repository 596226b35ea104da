// The process-wide store of open file handles by key, and its limit pair.
//
// Opening by path asks it for a stored handle before creating one, and closing
// discards the key's stored handles. Nothing in this system stores a handle, so
// the store stays empty: lookups miss and discards find nothing. The limits are
// only kept and reported for the configuration functions.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "platform/srw_lock.h"
#include "platform/win32.h"
#include "pools/handle_key.h"

namespace quorvelin::pools {

struct HandlePoolLimits {
    std::uint64_t max_per_key;
    std::uint64_t max_total;
};

class HandlePool {
public:
    // Never destroyed: the console handler's thread may still use it at exit.
    static HandlePool &instance();

    // A stored handle of the key (most recently stored first), or INVALID_HANDLE_VALUE.
    HANDLE take_handle(const HandleKey &key);
    // Closes and forgets the key's stored handles; CloseHandle failures are ignored.
    void discard_key(const HandleKey &key);
    // Closes every stored handle of every key.
    void drain_handles();

    void set_limits(std::uint64_t max_per_key, std::uint64_t max_total);
    HandlePoolLimits limits() const;

    // In a child made by fork: the lock anew (a thread of the parent may have held it).
    void renew_lock_in_fork_child() { lock_.renew_in_fork_child(); }

    HandlePool(const HandlePool &) = delete;
    HandlePool &operator=(const HandlePool &) = delete;

private:
    HandlePool() = default;
    ~HandlePool() = default;

    // Exclusive for take, discard and drain (the console handler's close-all
    // calls discard without the interpreter lock); shared to read the limits.
    mutable platform::SrwLock lock_;
    std::unordered_map<HandleKey, std::vector<HANDLE>, HandleKeyHash> entries_ GUARDED_BY(lock_);
    std::uint64_t cached_count_ GUARDED_BY(lock_) = 0;
    HandlePoolLimits limits_ GUARDED_BY(lock_) = {64, 2048};
};

}  // namespace quorvelin::pools
