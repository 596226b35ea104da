// The checks every future-returning file operation begins with.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>

#include "engine/session.h"

namespace quorvelin::file {

// Returns the file's session when it is open. Otherwise returns empty and stores in
// `settled` the answer to give: a future already failed with "File not open." (a
// future of the running loop) or "I/O operation on closed file." (of the file's
// loop), or null with a Python error set.
std::shared_ptr<engine::Session> find_open_session(std::uint64_t session_id, PyObject *&settled);

struct OperationStart {
    std::shared_ptr<engine::Session> session;  // set only when `future` is fresh and the file open
    PyObject *future = nullptr;                // new reference, or null with a Python error set
};

// find_open_session, then a fresh future of the file's loop.
OperationStart begin_operation(std::uint64_t session_id);

// read/read_at/write/write_at refuse new transfers once the console was interrupted,
// or when a close-all took the file after the closed check.
bool transfers_refused(const engine::Session &session);

// The failure of a transfer that would end past the largest file offset, as the
// system reports it for such a request: OSError(EINVAL, message). New reference,
// or null with a Python error set.
PyObject *past_largest_offset(const char *message);

}  // namespace quorvelin::file
