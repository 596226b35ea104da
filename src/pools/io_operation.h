// One asynchronous transfer: the OVERLAPPED handed to ReadFile or WriteFile,
// the asyncio future it completes and the memory it reads into or writes from.
//
// Owners, step by step: the issuing Python thread from creation until its
// ReadFile/WriteFile call; then the kernel and the completion port; then the
// worker that dequeues the packet and claims the record (in_flight -> claimed);
// then that worker's retirement list until a sweep destroys the record. When the
// call finishes or fails at once no packet will come: the issuer destroys the
// record itself (marking it failed_at_issue first when it failed). Every member function needs the
// interpreter lock, and so does every change of a Python field.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "platform/win32.h"
#include "pools/buffer_pool.h"

namespace quorvelin::pools {

enum class OperationKind : std::uint8_t { read = 0, write = 1, no_value = 2 };
// What the request asks of the file: a transfer at its offset, a write at the end
// of the file, a flush, or a new length.
enum class OperationPurpose : std::uint8_t { transfer, append, flush, set_size, close };

// The part of a file's position and cached size that a request took when it was
// made, so that a short or failed request gives back what it did not use.
struct Reservation {
    std::int64_t offset = 0;           // where the request starts (set_size: the new length)
    std::int64_t length = 0;           // bytes reserved from `offset`
    std::int64_t size_before = 0;      // the cached size before the request raised it
    std::int64_t position_before = 0;  // set_size: the position it cut back
    bool moves_position = false;       // the request advanced the position past its range
    std::uint64_t ticket = 0;          // its entry in the session's ledger; 0 when none
};
enum class OperationState : std::uint8_t { in_flight = 0, claimed = 1, failed_at_issue = 2 };

struct IoOperation {
    // Zeroed at creation; the issuer writes Offset/OffsetHigh. First member: the
    // OVERLAPPED pointer a completion port returns is the record's address.
    OVERLAPPED overlapped{};
    PyObject *future = nullptr;        // strong; null once the Python references are released
    PyObject *set_result =
        nullptr;  // strong or null: bound once the request is pending; the dispatcher moves it out
    PyObject *set_exception = nullptr;  // strong or null (null at creation); moved out on failure
    PooledBuffer *pooled_buffer = nullptr;         // owned transfer memory from the buffer pool
    void *dedicated_buffer = nullptr;              // owned malloc block of exactly `size` bytes
    std::uint64_t size = 0;                        // the requested transfer length
    OperationKind kind = OperationKind::no_value;  // what a success delivers
    // Changed only by the dispatcher's in_flight -> claimed compare-exchange and
    // by an issuer that marks failed_at_issue before destroying the record.
    std::atomic<OperationState> state{OperationState::in_flight};
    PyObject *view_owner = nullptr;  // strong or null: the exporter of `view`, or the bytes written
    Py_buffer view{};         // the caller's writable view (readinto); the record releases it
    bool holds_view = false;  // `view` belongs to the record (released while view.buf is set)
    // A read longer than the pooled limit lands straight in the bytes object it
    // will deliver (strong or null): no block to allocate and no copy to make.
    PyObject *result_bytes = nullptr;
    bool writes_bytes_object = false;  // the transfer memory is view_owner's (a bytes object)
    OperationPurpose purpose = OperationPurpose::transfer;
    Reservation reservation;
    // A read to the end of a file whose size is not known (reported as 0): the
    // bytes read so far (strong or null), and the offset the read started at.
    bool reads_to_end = false;
    PyObject *read_so_far = nullptr;
    std::int64_t read_start = 0;
    const char *failure_message = "I/O operation failed";  // static text of an OSError
    // Links of the session's list of requests held or in flight; interpreter lock.
    IoOperation *prev_in_session = nullptr;
    IoOperation *next_in_session = nullptr;

    // Own transfer memory: none for size 0, a pooled block when size <=
    // pooled_limit, else a bytes object of exactly size bytes (reads) or a
    // malloc block (writes).
    // Takes a reference to the future. Throws std::bad_alloc after dropping
    // whatever it took.
    static IoOperation *create(std::uint64_t size, PyObject *future, OperationKind kind,
                               std::uint64_t pooled_limit);
    // Transfers into the caller's view (kind read). `size` must not exceed
    // view.len. On return the view belongs to the record and the caller's copy is
    // emptied (releasing it is then a no-op); if this throws std::bad_alloc the
    // view is still the caller's.
    static IoOperation *create_view(PyObject *view_owner, Py_buffer &view, std::uint64_t size,
                                    PyObject *future);
    // Writes straight from a bytes object (kind write), which cannot change: no
    // copy is made, the record holds a reference instead. Throws std::bad_alloc.
    static IoOperation *create_from_bytes(PyObject *bytes, PyObject *future);

    // Looks up the future's set_result (left null when the lookup fails). Only a
    // request that went pending needs it: one that finished at once is settled by
    // its issuer, so the common cached read makes no bound method.
    void bind_set_result();
    // The memory to pass to ReadFile or WriteFile.
    void *data();
    // Gives the caller's buffer back (readinto) before its result is handed to
    // the loop, so the program can resize it as soon as it resumes.
    void release_view();
    // Forgets the future and its methods: the request's outcome goes nowhere.
    void detach_future();
    // The value a success of `bytes` transferred delivers: an int for writes and
    // view reads, the bytes read for reads into own memory (a large read hands
    // over its own bytes object), None for no_value. New reference, or null with
    // a Python error set.
    PyObject *success_value(DWORD bytes);
    // Drops the future, its methods, the view and its owner, and returns the
    // transfer memory (a pooled block through the calling thread's buffer
    // cache); the bare record stays.
    void release_resources();
    // Drops everything the record holds and frees it. Null does nothing.
    static void destroy(IoOperation *operation);

private:
    IoOperation() = default;
    ~IoOperation() = default;
};

static_assert(std::is_standard_layout_v<IoOperation>);
static_assert(offsetof(IoOperation, overlapped) == 0);

// Appends the record to the calling thread's retirement list; a list of 256 or
// more entries is swept at once. Only the bare record waits there: what it held is
// released at once, so memory does not grow with the rate of completions. Records still listed when
// the thread ends are destroyed then, while the interpreter is alive and not finalizing (otherwise
// they are left alone on purpose).
void retire_operation(IoOperation *operation);
// Destroys the calling thread's records retired at least one second ago.
void sweep_retired_operations();

}  // namespace quorvelin::pools
