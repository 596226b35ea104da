// The layer's process-wide tables: built on first use in static storage, never
// destroyed, so that a caller late in process exit never meets a destroyed one.
// Building one allocates nothing, so first use cannot fail for want of memory.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>

namespace quorvelin::platform {

template <typename T>
T &never_destroyed() {
    static_assert(std::is_nothrow_default_constructible_v<T>);
    alignas(T) static std::byte storage[sizeof(T)];
    static T *const object = new (storage) T();
    return *object;
}

}  // namespace quorvelin::platform
