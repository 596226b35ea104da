// read, read_at and readinto: reserve the range under the session's mutex, then
// issue one overlapped ReadFile outside it. The range is not cut to a size
// remembered from earlier: the read learns the end of the file when it is
// performed, and gives back what it did not use.
#include <algorithm>
#include <mutex>
#include <new>
#include <optional>

#include "engine/file_range.h"
#include "engine/requests.h"
#include "file/file_size.h"
#include "file/operation_start.h"
#include "file/windows_io_backend.h"
#include "py/future_results.h"

namespace quorvelin::file {

namespace {

// One request moves at most this many bytes: the Win32 count is 32 bits wide.
constexpr std::int64_t max_transfer = 0xFFFFFFFFll;

struct ReadPlan {
    std::int64_t offset = 0;
    std::int64_t count = 0;       // 0 to max_transfer
    bool moves_position = false;  // a read at the position, which it advanced
    bool to_end = false;          // the file reports no size: read until nothing comes
    std::uint64_t ticket = 0;     // the range's entry in the session's ledger
};

// Moves the position past the plan's range; the ledger keeps the range until
// the read has given back what it did not use.
void take_at_position(engine::Session &session, ReadPlan &plan) REQUIRES(session.mutex) {
    plan.moves_position = true;
    if (plan.count > 0) {
        plan.ticket = session.ledger.record({plan.offset, plan.count, 0, true, false});
    }
    session.position += plan.count;
}

// Reserves the next bytes at the position, so concurrent reads get consecutive
// ranges. Empty, reserving nothing, when they would end past the largest offset.
std::optional<ReadPlan> at_position(engine::Session &session, std::int64_t wanted) {
    std::lock_guard lock(session.mutex);
    ReadPlan plan{session.position, std::min(wanted, max_transfer), true, false};
    if (!engine::transfer_end(plan.offset, plan.count)) {
        return std::nullopt;
    }
    take_at_position(session, plan);
    return plan;
}

// A read at an offset, which leaves the position alone; empty likewise.
std::optional<ReadPlan> at_offset(std::int64_t offset, std::int64_t wanted) {
    const ReadPlan plan{offset, std::min(wanted, max_transfer), false, false};
    if (!engine::transfer_end(plan.offset, plan.count)) {
        return std::nullopt;
    }
    return plan;
}

// What is left from the offset to the end the file has now. A file that reports
// no size at all (as /proc files do) may still have content: it is read until a
// read finds nothing.
ReadPlan rest_of_file(std::int64_t end, std::int64_t offset) {
    if (end == 0) {
        return {offset, 0, false, true};
    }
    return {offset, std::clamp<std::int64_t>(end - offset, 0, max_transfer), false, false};
}

ReadPlan rest_at_position(engine::Session &session) {
    const std::int64_t end = current_end(session);
    std::lock_guard lock(session.mutex);
    ReadPlan plan = rest_of_file(end, session.position);
    take_at_position(session, plan);
    return plan;
}

// A reservation whose request could not be made is given back, unless the
// position has moved on since.
void give_back(engine::Session &session, const ReadPlan &plan) {
    std::lock_guard lock(session.mutex);
    session.ledger.settle(plan.ticket, 0, session.position, session.file_size);
}

pools::Reservation reservation_of(const ReadPlan &plan) {
    pools::Reservation reservation;
    reservation.offset = plan.offset;
    reservation.length = plan.count;
    reservation.moves_position = plan.moves_position;
    reservation.ticket = plan.ticket;
    return reservation;
}

// A read into memory of the record's own; the result is a bytes object. A read
// to the end of a file of unknown size takes its first chunk short of the largest
// offset: there is nothing beyond it to read.
PyObject *read_into_bytes(engine::Session &session, PyObject *future, const ReadPlan &plan) {
    const std::int64_t chunk =
        plan.to_end ? engine::room_at(plan.offset, static_cast<std::int64_t>(session.buffer_size))
                    : plan.count;
    if (chunk == 0) {
        return py::resolve_future(future, PyBytes_FromStringAndSize(nullptr, 0));
    }
    const auto size = static_cast<std::uint64_t>(chunk);
    pools::IoOperation *operation = nullptr;
    try {
        operation = pools::IoOperation::create(size, future, pools::OperationKind::read,
                                               session.buffer_size);
    } catch (const std::bad_alloc &) {
        give_back(session, plan);
        return py::reject_future(future, py::memory_error());
    }
    operation->reservation = reservation_of(plan);
    operation->reads_to_end = plan.to_end;
    operation->read_start = plan.offset;
    return engine::submit_request(session, *operation, future);
}

// Releases a view that no record took over.
PyObject *answer_without_view(PyObject *future, Py_buffer &view, PyObject *value) {
    PyBuffer_Release(&view);
    return py::resolve_future(future, value);
}

}  // namespace

PyObject *WindowsIOBackend::read(std::int64_t size) {
    auto [session, future] = begin_operation(session_id);
    if (!session) {
        return future;
    }
    if (transfers_refused(*session)) {
        return py::reject_future(future, py::interrupted_error());
    }
    const std::optional<ReadPlan> plan =
        size >= 0 ? at_position(*session, size) : rest_at_position(*session);
    if (!plan) {
        return py::reject_future(future, past_largest_offset("ReadFile failed"));
    }
    return read_into_bytes(*session, future, *plan);
}

PyObject *WindowsIOBackend::read_at(std::int64_t offset, std::int64_t size) {
    auto [session, future] = begin_operation(session_id);
    if (!session) {
        return future;
    }
    if (offset < 0) {
        return py::reject_future(future, py::value_error("negative offset not allowed"));
    }
    if (transfers_refused(*session)) {
        return py::reject_future(future, py::interrupted_error());
    }
    const std::optional<ReadPlan> plan =
        size >= 0 ? at_offset(offset, size) : rest_of_file(current_end(*session), offset);
    if (!plan) {
        return py::reject_future(future, past_largest_offset("ReadFile failed"));
    }
    return read_into_bytes(*session, future, *plan);
}

PyObject *WindowsIOBackend::readinto(PyObject *buffer) {
    auto [session, future] = begin_operation(session_id);
    if (!session) {
        return future;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(buffer, &view, PyBUF_WRITABLE) != 0) {
        PyErr_Clear();
        return py::reject_future(future, py::value_error("readinto() requires a writable buffer"));
    }
    if (view.len == 0) {
        return answer_without_view(future, view, PyLong_FromLong(0));
    }
    const std::optional<ReadPlan> found = at_position(*session, view.len);
    if (!found) {
        PyBuffer_Release(&view);
        return py::reject_future(future, past_largest_offset("ReadFile failed"));
    }
    const ReadPlan &plan = *found;
    pools::IoOperation *operation = nullptr;
    try {
        operation = pools::IoOperation::create_view(buffer, view,
                                                    static_cast<std::uint64_t>(plan.count), future);
    } catch (const std::bad_alloc &) {
        give_back(*session, plan);
        PyBuffer_Release(&view);
        return py::reject_future(future, py::memory_error());
    }
    operation->reservation = reservation_of(plan);
    return engine::submit_request(*session, *operation, future);
}

}  // namespace quorvelin::file
