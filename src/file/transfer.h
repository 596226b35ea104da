// Issuing one overlapped ReadFile/WriteFile for a file's session.
#pragma once

#include <cstdint>

#include "engine/session.h"
#include "platform/win32.h"
#include "pools/io_operation.h"

namespace quorvelin::file {

// One request moves at most this many bytes: the Win32 count is 32 bits wide.
inline constexpr std::int64_t max_transfer = 0xFFFFFFFFll;

enum class TransferKind { read, write };

// Counts the request in the session's `pending` and hands the record to the system.
// An outcome known at once settles `future` here: a success with the value taken
// from the record (the handle skips the completion port on success, so no packet
// follows and the record ends here), a refusal with OSError(code, "ReadFile failed"
// / "WriteFile failed"), the record destroyed and `pending` restored. A pending
// request leaves record and future to the completion engine. Returns `future`.
// Called with the interpreter lock held and no native lock.
PyObject *issue_transfer(TransferKind kind, engine::Session &session, pools::IoOperation &operation,
                         std::int64_t offset, DWORD count, PyObject *future);

}  // namespace quorvelin::file
