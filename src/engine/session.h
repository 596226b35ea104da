// The state of one open file, shared by the file's operations (Python threads)
// and the completion workers, and the steps every closer takes, in this order:
// claim (exactly one winner), cancel the reads (engine/requests.h), wait until
// the last request has settled, release the handle once.
#pragma once

#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "engine/request_list.h"
#include "engine/reservation_ledger.h"
#include "platform/mutex.h"
#include "platform/win32.h"
#include "pools/handle_key.h"

namespace quorvelin::engine {

struct LoopState;

// Held by shared pointer: the engine's table owns one, operations and completions
// borrow more. The last pointer must be dropped with the interpreter lock held,
// because destruction releases `loop` and `create_future`.
struct Session {
    std::uint64_t id = 0;  // written once at registration
    // Changed only by the closer that wins `open`; atomic because the console
    // handler's close-all writes it without the interpreter lock while operations read it.
    std::atomic<HANDLE> handle{INVALID_HANDLE_VALUE};
    std::atomic<std::uint8_t> open{0};  // 1 -> 0 by compare-exchange: exactly one closer
    platform::Mutex mutex;              // never held across I/O
    std::int64_t position GUARDED_BY(mutex) = 0;
    bool append = false;                // written once at registration, before publication
    PyObject *loop = nullptr;           // strong reference
    std::shared_ptr<LoopState>
        loop_state;                     // written once at registration; shared with the registry
    PyObject *create_future = nullptr;  // strong reference: the loop's bound create_future
    std::atomic<std::int32_t> pending{
        0};                      // requests held or issued, not yet settled; see request_finished
    bool owns_handle = false;    // written once at registration
    pools::HandleKey key;        // written once at registration
    // Guarded by mutex once registered; registration sets it before the session
    // is published, without the mutex.
    std::int64_t file_size = 0;
    // The ranges requests took from position and file_size, until they have
    // given back what they did not use.
    ReservationLedger ledger GUARDED_BY(mutex);
    std::uint64_t buffer_size = 0;  // settings copied at registration
    std::uint64_t buffer_pool_max = 0;
    std::uint32_t close_timeout_ms = 0;

    // The requests of the file, guarded by the interpreter lock (every issuer and
    // the dispatcher hold it). A flush or a truncation is a barrier: it waits for
    // the writes issued before it, and every request issued after it waits for it.
    RequestList in_flight;  // issued and not yet settled, oldest first
    RequestList held;       // waiting behind a barrier, in issue order
    std::uint32_t writes_in_flight = 0;
    bool barrier_in_flight = false;
    // An unhurried close (close(), _close_impl, the destructor) that found requests
    // still running: it ends when the last one settles, or at its deadline.
    // Interpreter lock; the deadline is written before the session joins the
    // engine's closing list, whose lock publishes it to the waiting workers.
    bool closing_later = false;
    PyObject *close_future = nullptr;  // strong or null: settled with None when closed
    std::int64_t close_deadline_ns = 0;
    bool ended = false;  // interpreter lock: the close's last step ran (once)

    Session() = default;
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    ~Session();

    void request_started() { pending.fetch_add(1); }
    // The request that settles last while the file is being closed wakes the closer.
    void request_finished();

    // Takes the file from its closers' race (close, _close_impl, the destructor,
    // close-all): true for exactly one caller, which alone goes on to close it.
    bool claim_for_closing();
    // The handle, taken from the session (with its handle-pool key discarded) when
    // the session owns it; INVALID_HANDLE_VALUE otherwise or once taken. The claimant only.
    HANDLE take_owned_handle();
    // Closes the handle when the session owns it (the claimant only), once.
    void release_handle();

private:
    // A closer checks `pending` under `idle_mutex_`, and the request that settles
    // last takes it before notifying `idle_`, so no wake-up is lost.
    platform::Mutex idle_mutex_;
    platform::ConditionVariable idle_;

    friend void wait_until_settled(std::span<Session *const>, std::chrono::milliseconds);
};

// Waits until every session's requests have settled, or `limit` has passed; the
// interpreter lock is released meanwhile when the caller holds it, since settling
// a request needs it; the caller looks at `pending` afterwards.
void wait_until_settled(std::span<Session *const> sessions, std::chrono::milliseconds limit);

// Closes a handle that no session took (its handle-pool key is discarded too).
void release_file_handle(HANDLE handle, const pools::HandleKey &key);

}  // namespace quorvelin::engine
