// Reusable transfer blocks: a lock-free cache of up to 8 blocks per thread in
// front of one process-wide pool sorted into power-of-two size classes.
//
// A block belongs to exactly one of: a thread's cache, a size class of the pool,
// or an operation record. Only the blocks in size classes are counted.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "platform/mutex.h"

namespace quorvelin::pools {

struct PooledBuffer {
    void *data = nullptr;        // malloc'd block, owned
    std::uint64_t capacity = 0;  // 4096 or a larger power of two
};

class BufferPool {
public:
    // Created on first use with max_pooled = Config buffer_pool_max, and never
    // destroyed: threads that end during process exit still return blocks to it.
    // Blocks stored at process exit are left to the operating system.
    static BufferPool &instance();

    // The most recently stored block of the smallest class that is at least
    // `size`, or a new block. Throws std::bad_alloc when none can be allocated.
    PooledBuffer *acquire(std::uint64_t size);
    // Stores the block while fewer than max_pooled are stored; otherwise frees it.
    void release(PooledBuffer *block) noexcept;
    // Frees every stored block. Thread caches and blocks in use are not touched.
    void drain();
    // Takes effect on later releases: stored blocks beyond the new limit stay.
    void set_max_pooled(std::uint64_t max_pooled);
    std::uint64_t pooled_count() const;

    // In a child made by fork: the mutex anew (a thread of the parent may have held it).
    void renew_lock_in_fork_child() { std::construct_at(&mutex_); }

    BufferPool(const BufferPool &) = delete;
    BufferPool &operator=(const BufferPool &) = delete;

private:
    BufferPool();
    ~BufferPool() = default;

    mutable platform::Mutex mutex_;  // never held while calling Python
    // capacity -> stack
    std::map<std::uint64_t, std::vector<PooledBuffer *>> size_classes_ GUARDED_BY(mutex_);
    std::uint64_t pooled_count_ GUARDED_BY(mutex_) = 0;
    std::uint64_t max_pooled_ GUARDED_BY(mutex_) = 512;
};

// A block of capacity >= size: the first fitting block of the calling thread's
// cache (oldest first), else one from the pool. Throws std::bad_alloc.
PooledBuffer *acquire_buffer(std::uint64_t size);
// Gives a block back to the calling thread's cache, or to the pool when the
// cache holds 8. Null does nothing. A thread's cached blocks go to the pool
// (or are freed when it is full) when the thread ends.
void release_buffer(PooledBuffer *block) noexcept;
// Makes the calling thread hand its cached blocks back when it ends, after the
// destructors of thread-locals constructed later than this call. release_buffer
// arms it; a thread-local whose destructor releases blocks arms it first, from
// its constructor, so that nothing is armed while the thread is already ending.
void arm_thread_buffer_cache() noexcept;

}  // namespace quorvelin::pools
