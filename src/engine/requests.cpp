#include "engine/requests.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "engine/file_range.h"
#include "engine/iocp_manager.h"
#include "engine/loop_state.h"
#include "platform/file_requests.h"
#include "platform/last_errno.h"
#include "py/calls.h"
#include "py/future_results.h"
#include "py/os_error.h"
#include "py/py_globals.h"

namespace quorvelin::engine {

namespace {

using pools::IoOperation;
using pools::OperationKind;
using pools::OperationPurpose;

// Who hands a request's outcome to its future: the Python thread making the call
// (an outcome known at issue), the loop for a request that never reached the
// port (issued from the held list, or withdrawn before it was), or the loop for
// one that was at the port, which also leaves the loop's count of those.
enum class SettledBy { caller, loop, port };

struct Outcome {
    PyObject *value = nullptr;  // new reference; null when it could not be built
    bool failed = false;
};

// Both offset halves 0xFFFFFFFF: Win32's "write at the end of the file".
constexpr std::uint64_t end_of_file_offset = ~std::uint64_t{0};
// A read of a file whose size is unknown grows its chunks up to this.
constexpr std::uint64_t largest_read_chunk = 16u << 20;

bool is_barrier(const IoOperation &operation) {
    return operation.purpose == OperationPurpose::flush ||
           operation.purpose == OperationPurpose::set_size;
}

bool is_write(const IoOperation &operation) {
    return operation.kind == OperationKind::write;
}

void set_offset(OVERLAPPED &overlapped, std::uint64_t offset) {
    overlapped.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
}

std::int64_t offset_of(const OVERLAPPED &overlapped) {
    return static_cast<std::int64_t>((std::uint64_t{overlapped.OffsetHigh} << 32) |
                                     overlapped.Offset);
}

// A flush or truncation names its call in its failure message already.
const char *refusal_message(const IoOperation &operation) {
    if (is_barrier(operation)) {
        return operation.failure_message;
    }
    return operation.kind == OperationKind::read ? "ReadFile failed" : "WriteFile failed";
}

// The request leaves the flight list, and with it the counts that order barriers.
void leave_flight(Session &session, IoOperation &operation) {
    session.in_flight.remove(&operation);
    session.writes_in_flight -= is_write(operation) ? 1 : 0;
    if (is_barrier(operation)) {
        session.barrier_in_flight = false;
    }
}

void hand_to_loop(Session &session, PyObject *setter, PyObject *value, SettledBy by) {
    if (by == SettledBy::port) {
        session.loop_state->take_result(setter, value);
    } else {
        session.loop_state->deliver(setter, value);
    }
}

// The part of the reservation a request did not use goes back, as soon as the
// requests reserved after it have settled without landing anything (see
// ReservationLedger).
void give_back(Session &session, const IoOperation &operation, std::int64_t used) {
    const pools::Reservation &reserved = operation.reservation;
    if (operation.purpose == OperationPurpose::transfer && reserved.ticket == 0) {
        return;  // a range nobody else reserves after (read_at, a read to the end)
    }
    std::lock_guard lock(session.mutex);
    switch (operation.purpose) {
    case OperationPurpose::transfer:
        session.ledger.settle(reserved.ticket, used, session.position, session.file_size);
        return;
    case OperationPurpose::set_size:
        // Only a failed truncation comes here: what it set at the call goes back.
        if (session.file_size == reserved.offset) {
            session.file_size = reserved.size_before;
        }
        if (session.position == std::min(reserved.position_before, reserved.offset)) {
            session.position = reserved.position_before;
        }
        return;
    default:
        return;
    }
}

// An append tells where it landed: the file's end is at least past it.
void note_append(Session &session, const IoOperation &operation, DWORD bytes) {
    const std::int64_t end = offset_of(operation.overlapped) + bytes;
    std::lock_guard lock(session.mutex);
    session.position = std::max(session.position, end);
    session.file_size = std::max(session.file_size, end);
}

// A read to the end of a file of unknown size moves the position past all it read.
void note_read_to_end(Session &session, const IoOperation &operation, std::int64_t total) {
    if (!operation.reservation.moves_position) {
        return;
    }
    std::lock_guard lock(session.mutex);
    if (session.position == operation.read_start) {
        session.position = operation.read_start + total;
    }
}

Outcome memory_error_outcome() {
    PyErr_Clear();
    Outcome outcome{py::memory_error(), true};
    if (outcome.value == nullptr) {
        PyErr_Clear();
    }
    return outcome;
}

Outcome failure_outcome(PyObject *exception) {
    return exception != nullptr ? Outcome{exception, true} : memory_error_outcome();
}

// A failure reported by the packet: the OVERLAPPED holds its errno; the record
// gives the message. A write tells how many of its bytes landed before it
// failed, and they count for the position and size; a read's bytes are dropped
// with it.
Outcome packet_failure(Session &session, IoOperation &operation, DWORD bytes) {
    if (!is_write(operation)) {
        give_back(session, operation, 0);
        return failure_outcome(
            py::request_os_error(operation.overlapped, operation.failure_message));
    }
    if (operation.purpose != OperationPurpose::append) {
        give_back(session, operation, bytes);
    } else if (bytes > 0) {
        note_append(session, operation, bytes);
    }
    return failure_outcome(py::write_os_error(operation.overlapped, operation.failure_message,
                                              bytes, operation.size));
}

// A refusal at issue: plain OSError with the errno and the call's name.
Outcome refusal(Session &session, const IoOperation &operation, int error) {
    give_back(session, operation, 0);
    return failure_outcome(
        py::os_error(error, platform::FailureKind::request_refused, refusal_message(operation)));
}

Outcome success(Session &session, IoOperation &operation, DWORD bytes) {
    if (operation.purpose == OperationPurpose::append) {
        note_append(session, operation, bytes);
    } else if (operation.purpose == OperationPurpose::transfer) {
        give_back(session, operation, bytes);
    }
    PyObject *value = operation.success_value(bytes);
    if (value != nullptr && operation.read_so_far != nullptr) {
        PyObject *joined = std::exchange(operation.read_so_far, nullptr);
        PyBytes_ConcatAndDel(&joined, value);
        value = joined;
    }
    if (value == nullptr) {
        return memory_error_outcome();
    }
    if (operation.reads_to_end) {
        note_read_to_end(session, operation, PyBytes_Size(value));
    }
    return Outcome{value, false};
}

PyObject *take_setter(PyObject *&slot, PyObject *future, PyObject *name) {
    PyObject *setter = std::exchange(slot, nullptr);
    if (setter == nullptr && future != nullptr) {
        setter = PyObject_GetAttr(future, name);
        if (setter == nullptr) {
            PyErr_Clear();
        }
    }
    return setter;
}

std::pair<PyObject *, PyObject *> setter_and_value(IoOperation &operation, const Outcome &outcome) {
    PyObject *setter =
        outcome.failed
            ? take_setter(operation.set_exception, operation.future, py::py_globals.set_exception)
            : take_setter(operation.set_result, operation.future, py::py_globals.set_result);
    return {setter, outcome.value};
}

// Settles the record's future on this thread; false with the Python error set
// when the future refuses.
bool settle_here(IoOperation &operation, const Outcome &outcome) {
    if (outcome.value == nullptr) {
        return false;
    }
    PyObject *returned = py::call_method_one(operation.future,
                                             outcome.failed ? py::py_globals.set_exception
                                                            : py::py_globals.set_result,
                                             outcome.value);
    Py_DECREF(outcome.value);
    Py_XDECREF(returned);
    return returned != nullptr;
}

// For a request that has finished (or never started): the caller's buffer goes
// back before its result reaches the loop, so the program can resize it as soon
// as it resumes.
bool settle(Session &session, IoOperation &operation, const Outcome &outcome, SettledBy by) {
    operation.release_view();
    if (by == SettledBy::caller) {
        return settle_here(operation, outcome);
    }
    const auto [setter, value] = setter_and_value(operation, outcome);
    hand_to_loop(session, setter, value, by);
    return true;
}

bool start_request(Session &session, IoOperation &operation, SettledBy by);

// A read of unknown size that filled its chunk goes on with a larger one; the
// bytes so far travel with it. False when it is done (or cannot go on).
bool continue_read_to_end(Session &session, IoOperation &operation, DWORD bytes, SettledBy by) {
    if (!operation.reads_to_end || bytes < operation.size) {
        return false;
    }
    // Nothing lies past the largest file offset: a chunk stops there.
    const std::int64_t next_offset = operation.reservation.offset + bytes;
    const auto next_size = static_cast<std::uint64_t>(room_at(
        next_offset, static_cast<std::int64_t>(std::min(operation.size * 2, largest_read_chunk))));
    if (next_size == 0) {
        return false;
    }
    IoOperation *next = nullptr;
    try {
        next = IoOperation::create(next_size, operation.future, OperationKind::read,
                                   session.buffer_size);
    } catch (const std::bad_alloc &) {
        return false;
    }
    PyObject *chunk = operation.success_value(bytes);
    if (chunk == nullptr) {
        PyErr_Clear();
        IoOperation::destroy(next);
        return false;
    }
    PyObject *so_far = std::exchange(operation.read_so_far, nullptr);
    if (so_far == nullptr) {
        so_far = chunk;
    } else {
        PyBytes_ConcatAndDel(&so_far, chunk);
        if (so_far == nullptr) {
            PyErr_Clear();
            IoOperation::destroy(next);
            return false;
        }
    }
    next->reads_to_end = true;
    next->read_so_far = so_far;
    next->read_start = operation.read_start;
    next->reservation = operation.reservation;
    next->reservation.offset = next_offset;
    session.request_started();
    start_request(session, *next, by);
    return true;
}

// An outcome known at issue: the record ends here.
bool finish_at_once(Session &session, IoOperation &operation, DWORD bytes, SettledBy by) {
    bool settled = true;
    if (!continue_read_to_end(session, operation, bytes, by)) {
        settled = settle(session, operation, success(session, operation, bytes), by);
    }
    session.request_finished();
    IoOperation::destroy(&operation);
    return settled;
}

bool refuse_at_once(Session &session, IoOperation &operation, int error, SettledBy by) {
    const bool settled = settle(session, operation, refusal(session, operation, error), by);
    session.request_finished();
    operation.state.store(pools::OperationState::failed_at_issue);
    IoOperation::destroy(&operation);
    return settled;
}

BOOL hand_to_system(Session &session, IoOperation &operation, DWORD &transferred) {
    const HANDLE handle = session.handle.load();
    const auto count = static_cast<DWORD>(operation.size);
    switch (operation.purpose) {
    case OperationPurpose::append:
        set_offset(operation.overlapped, end_of_file_offset);
        return WriteFile(handle, operation.data(), count, &transferred, &operation.overlapped);
    case OperationPurpose::flush:
        return platform::flush_file_overlapped(handle, &operation.overlapped);
    case OperationPurpose::set_size:
        return platform::set_file_size_overlapped(handle, operation.reservation.offset,
                                                  &operation.overlapped);
    default:
        set_offset(operation.overlapped, static_cast<std::uint64_t>(operation.reservation.offset));
        if (operation.kind == OperationKind::read) {
            return ReadFile(handle, operation.data(), count, &transferred, &operation.overlapped);
        }
        return WriteFile(handle, operation.data(), count, &transferred, &operation.overlapped);
    }
}

// Hands the record to the system; an outcome known at once is settled `by` the
// given side. False when settling on the caller's thread failed (error set).
bool start_request(Session &session, IoOperation &operation, SettledBy by) {
    DWORD transferred = 0;
    if (hand_to_system(session, operation, transferred)) {
        // No packet follows (the handle skips the port on success).
        return finish_at_once(session, operation, transferred, by);
    }
    const int error = platform::last_errno();
    if (error == EINPROGRESS) {
        // The record is the system's now, but no worker can dispatch it while this
        // thread holds the interpreter lock; the lookup below runs Python code and
        // may let go of it, so everything the dispatcher reads is set first.
        session.in_flight.push_back(&operation);
        session.writes_in_flight += is_write(operation) ? 1 : 0;
        session.barrier_in_flight = session.barrier_in_flight || is_barrier(operation);
        session.loop_state->request_pending();
        operation.bind_set_result();
        return true;
    }
    if (error == platform::end_of_file_status && operation.kind == OperationKind::read) {
        return finish_at_once(session, operation, 0, by);
    }
    return refuse_at_once(session, operation, error, by);
}

bool must_wait(const Session &session, const IoOperation &operation) {
    return session.barrier_in_flight || (is_barrier(operation) && session.writes_in_flight > 0);
}

// Issues what was held, in order, until a barrier has to wait.
void issue_held(Session &session) {
    while (!session.held.empty() && !must_wait(session, *session.held.front())) {
        start_request(session, *session.held.pop_front(), SettledBy::loop);
    }
}

// A request taken out of the session, settled after every change to the session
// is made: settling runs Python code, during which other threads may issue,
// settle or close.
struct Withdrawn {
    IoOperation *operation;
    PyObject *future;  // the record's references, moved out (not released yet)
    PyObject *set_result;
    PyObject *set_exception;
    bool held;  // never issued: the record is ours to destroy
};

// Takes the request out of the held or in-flight list with its reservation given
// back. A request in flight keeps its record (and the memory it moves) until its
// packet comes, which then finds no future and changes nothing.
Withdrawn withdraw(Session &session, IoOperation &operation, bool held) {
    if (held) {
        session.held.remove(&operation);
    } else {
        leave_flight(session, operation);
    }
    give_back(session, operation, 0);
    Withdrawn withdrawn{&operation, std::exchange(operation.future, nullptr),
                        std::exchange(operation.set_result, nullptr),
                        std::exchange(operation.set_exception, nullptr), held};
    session.request_finished();
    return withdrawn;
}

PyObject *cancelled_error() {
    return py::os_error(ECANCELED, platform::FailureKind::request_failed, "I/O operation failed");
}

// Fails each withdrawn request's future, through its loop, with a new exception.
template <typename MakeException>
void fail_withdrawn(Session &session, std::vector<Withdrawn> &withdrawn,
                    MakeException make_exception) {
    for (Withdrawn &request : withdrawn) {
        Outcome outcome = failure_outcome(make_exception());
        PyObject *setter =
            take_setter(request.set_exception, request.future, py::py_globals.set_exception);
        hand_to_loop(session, setter, outcome.value,
                     request.held ? SettledBy::loop : SettledBy::port);
        Py_XDECREF(request.set_exception);
        Py_XDECREF(request.set_result);
        Py_XDECREF(request.future);
        if (request.held) {
            IoOperation::destroy(request.operation);
        }
    }
}

template <typename Select>
std::vector<Withdrawn> withdraw_all(Session &session, Select select) {
    std::vector<Withdrawn> withdrawn;
    for (const bool held : {true, false}) {
        std::vector<IoOperation *> chosen;
        (held ? session.held : session.in_flight).for_each([&](IoOperation *operation) {
            if (select(*operation)) {
                chosen.push_back(operation);
            }
        });
        for (IoOperation *operation : chosen) {
            withdrawn.push_back(withdraw(session, *operation, held));
        }
    }
    return withdrawn;
}

}  // namespace

PyObject *submit_request(Session &session, IoOperation &operation, PyObject *future) {
    session.request_started();
    if (!session.held.empty() || must_wait(session, operation)) {
        session.held.push_back(&operation);
        return future;
    }
    if (!start_request(session, operation, SettledBy::caller)) {
        Py_DECREF(future);
        return nullptr;
    }
    return future;
}

void complete_request(Session &session, IoOperation &operation, DWORD bytes, int error) {
    leave_flight(session, operation);
    const bool end_of_file =
        error == platform::end_of_file_status && operation.kind == OperationKind::read;
    const DWORD used = end_of_file ? 0 : bytes;
    if ((error == 0 || end_of_file) &&
        continue_read_to_end(session, operation, used, SettledBy::loop)) {
        session.request_finished();
        issue_held(session);
        return;
    }
    const Outcome outcome = error == 0 || end_of_file ? success(session, operation, used)
                                                      : packet_failure(session, operation, bytes);
    // Counted out before the future is settled: handing it over runs Python code,
    // which may let the loop's thread run, see the result and close the file,
    // and that close must find nothing in flight.
    session.request_finished();
    settle(session, operation, outcome, SettledBy::port);
    issue_held(session);
}

void cancel_reads(Session &session) {
    const HANDLE handle = session.handle.load();
    const auto is_read = [](const IoOperation &operation) {
        return operation.kind == OperationKind::read;
    };
    session.in_flight.for_each([&](IoOperation *operation) {
        if (is_read(*operation) && handle != INVALID_HANDLE_VALUE) {
            CancelIoEx(handle, &operation->overlapped);
        }
    });
    // A read already running cannot be stopped: the close does not wait for it.
    std::vector<Withdrawn> withdrawn = withdraw_all(session, is_read);
    fail_withdrawn(session, withdrawn, cancelled_error);
}

void abandon_requests(Session &session) {
    std::vector<Withdrawn> withdrawn =
        withdraw_all(session, [](const IoOperation &) { return true; });
    fail_withdrawn(session, withdrawn, py::close_timeout_error);
}

}  // namespace quorvelin::engine
