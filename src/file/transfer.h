// Issuing one overlapped ReadFile/WriteFile for a file's session.
#pragma once

#include <cstdint>

#include "file/session.h"
#include "platform/win32.h"
#include "pools/io_operation.h"

// One request moves at most this many bytes: the Win32 count is 32 bits wide.
inline constexpr std::int64_t max_transfer = 0xFFFFFFFFll;

enum class IssueOutcome {
    // Finished at once: `transferred` is valid and the record's packet is on its way.
    // The issuer takes the value from the record, then calls release_python_refs
    // before settling the future: settling runs Python code, during which a worker
    // may dispatch the packet, and it must then find no future to complete twice.
    // After release_python_refs the record belongs to that packet: hands off.
    completed,
    // With the kernel; the completion engine owns the record and settles its future.
    pending,
    // Refused at once (`error`): no packet will come, the record is already destroyed
    // and `pending` restored.
    failed,
};

struct IssueResult {
    IssueOutcome outcome;
    DWORD transferred = 0;
    DWORD error = 0;
};

// Count the request in the session's `pending`, then hand the record to the system.
// Called with the interpreter lock held and no native lock.
IssueResult issue_read(Session &session, IoOperation &operation, std::int64_t offset,
                       DWORD count);
IssueResult issue_write(Session &session, IoOperation &operation, std::int64_t offset,
                        DWORD count);
