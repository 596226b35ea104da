// Every HANDLE the layer gives out points at a HandleObject: a file or a
// completion port. The object counts its references: one for the open handle
// (dropped by CloseHandle), one for each request in flight on it and one for
// each call that waits on it. It is destroyed, and a file's descriptor closed,
// when the last reference goes, so a descriptor number is never reused while a
// request issued on the old file can still run.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/win32.h"

namespace quorvelin::platform {

// Distinct non-trivial values, so that a handle of the wrong kind is refused.
enum class ObjectKind : std::uint32_t { file = 0x656c6946, port = 0x74726f50 };

class HandleObject {
public:
    HandleObject(const HandleObject &) = delete;
    HandleObject &operator=(const HandleObject &) = delete;

    ObjectKind kind() const { return kind_; }
    // Relaxed: a new reference is only ever taken by a holder of another one.
    void retain() { refs_.fetch_add(1, std::memory_order_relaxed); }
    // Drops one reference; the last one destroys the object. acq_rel: the
    // destroying thread sees every write made under the other references.
    void release() {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
    // True when the caller's reference is the last one. Acquire: pairs with the
    // other holders' releases, so their use of the object is over.
    bool sole_reference() const { return refs_.load(std::memory_order_acquire) == 1; }
    // False when the handle was already closed.
    bool mark_closed() { return !closed_.exchange(true, std::memory_order_acq_rel); }
    bool closed() const { return closed_.load(std::memory_order_relaxed); }

protected:
    explicit HandleObject(ObjectKind kind) : kind_(kind) {}
    virtual ~HandleObject() = default;

private:
    const ObjectKind kind_;
    std::atomic<std::uint32_t> refs_{1};  // the open handle holds the first
    std::atomic<bool> closed_{false};     // set once, by CloseHandle
};

inline HANDLE to_handle(HandleObject *object) {
    return static_cast<HANDLE>(object);
}

// The object behind an open handle (of the given kind), or null with last
// error 6 (ERROR_INVALID_HANDLE) for null, INVALID_HANDLE_VALUE, another kind
// or a handle already closed. Borrowed: no reference is taken.
HandleObject *object_from_handle(HANDLE handle);
HandleObject *object_from_handle(HANDLE handle, ObjectKind kind);

}  // namespace quorvelin::platform
