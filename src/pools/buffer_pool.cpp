#include "pools/buffer_pool.h"

#include <bit>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

#include "config/config.h"

namespace quorvelin::pools {

namespace {

constexpr std::uint64_t smallest_capacity = 4096;
constexpr std::uint64_t largest_capacity = std::uint64_t{1} << 63;
constexpr std::size_t thread_cache_limit = 8;

// 4096, or the smallest power of two not below size.
std::uint64_t capacity_for(std::uint64_t size) {
    if (size <= smallest_capacity)
        return smallest_capacity;
    if (size > largest_capacity)
        throw std::bad_alloc();  // no power of two that large fits in 64 bits
    return std::bit_ceil(size);
}

PooledBuffer *allocate_block(std::uint64_t capacity) {
    auto holder = std::make_unique<PooledBuffer>();
    holder->data = std::malloc(capacity);
    if (!holder->data)
        throw std::bad_alloc();
    holder->capacity = capacity;
    return holder.release();
}

void free_block(PooledBuffer *block) noexcept {
    std::free(block->data);
    delete block;
}

// The calling thread's cache. Trivially destructible on purpose: a thread-local
// destroyed after the closer below can still release blocks, which then bypass it.
struct ThreadBufferCache {
    PooledBuffer *blocks[thread_cache_limit];  // oldest first
    std::size_t count;
    bool closed;  // the thread is ending: releases go to the pool
};

thread_local ThreadBufferCache thread_buffers{};

// Hands the thread's cached blocks to the pool when the thread ends.
struct ThreadBufferCacheCloser {
    ~ThreadBufferCacheCloser() {
        thread_buffers.closed = true;
        for (std::size_t i = 0; i < thread_buffers.count; ++i)
            BufferPool::instance().release(thread_buffers.blocks[i]);
        thread_buffers.count = 0;
    }
};

PooledBuffer *take_first_fit(ThreadBufferCache &cache, std::uint64_t size) {
    for (std::size_t i = 0; i < cache.count; ++i) {
        PooledBuffer *block = cache.blocks[i];
        if (block->capacity < size)
            continue;
        for (std::size_t j = i + 1; j < cache.count; ++j)
            cache.blocks[j - 1] = cache.blocks[j];
        --cache.count;
        return block;
    }
    return nullptr;
}

}  // namespace

BufferPool &BufferPool::instance() {
    static BufferPool *const pool = new BufferPool();  // thread-safe one-time construction
    return *pool;
}

BufferPool::BufferPool()
    : max_pooled_(config::Config::instance().get(&config::ConfigRecord::buffer_pool_max)) {}

PooledBuffer *BufferPool::acquire(std::uint64_t size) {
    const std::uint64_t capacity = capacity_for(size);
    std::lock_guard lock(mutex_);
    auto size_class = size_classes_.lower_bound(size);
    if (size_class != size_classes_.end() && !size_class->second.empty()) {
        PooledBuffer *block = size_class->second.back();
        size_class->second.pop_back();
        --pooled_count_;
        return block;
    }
    return allocate_block(capacity);
}

void BufferPool::release(PooledBuffer *block) noexcept {
    if (!block)
        return;
    {
        std::lock_guard lock(mutex_);
        if (pooled_count_ < max_pooled_) {
            try {
                size_classes_[block->capacity].push_back(block);
                ++pooled_count_;
                return;
            } catch (const std::bad_alloc &) {
                // No memory to remember the block: free it like one beyond the limit.
            }
        }
    }
    free_block(block);
}

void BufferPool::drain() {
    std::map<std::uint64_t, std::vector<PooledBuffer *>> drained;
    {
        std::lock_guard lock(mutex_);
        drained.swap(size_classes_);
        pooled_count_ = 0;
    }
    for (const auto &[capacity, blocks] : drained)
        for (PooledBuffer *block : blocks)
            free_block(block);
}

void BufferPool::set_max_pooled(std::uint64_t max_pooled) {
    std::lock_guard lock(mutex_);
    max_pooled_ = max_pooled;
}

std::uint64_t BufferPool::pooled_count() const {
    std::lock_guard lock(mutex_);
    return pooled_count_;
}

PooledBuffer *acquire_buffer(std::uint64_t size) {
    if (PooledBuffer *block = take_first_fit(thread_buffers, size))
        return block;
    return BufferPool::instance().acquire(size);
}

void arm_thread_buffer_cache() noexcept {
    thread_local ThreadBufferCacheCloser closer;
    (void)closer;
}

void release_buffer(PooledBuffer *block) noexcept {
    if (!block)
        return;
    ThreadBufferCache &cache = thread_buffers;
    if (!cache.closed && cache.count < thread_cache_limit) {
        arm_thread_buffer_cache();
        cache.blocks[cache.count++] = block;
        return;
    }
    BufferPool::instance().release(block);
}

}  // namespace quorvelin::pools
