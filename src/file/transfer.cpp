#include "file/transfer.h"

#include "engine/loop_state.h"

namespace {

void set_offset(OVERLAPPED &overlapped, std::int64_t offset) {
    const auto value = static_cast<std::uint64_t>(offset);
    overlapped.Offset = static_cast<DWORD>(value & 0xFFFFFFFFu);
    overlapped.OffsetHigh = static_cast<DWORD>(value >> 32);
}

// The outcome of a ReadFile/WriteFile call that returned `issued`.
IssueResult settle_issue(Session &session, IoOperation &operation, BOOL issued,
                         DWORD transferred) {
    if (issued) {
        return {IssueOutcome::completed, transferred, 0};
    }
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
        session.loop_state->request_pending();
        return {IssueOutcome::pending, 0, 0};
    }
    session.pending.fetch_sub(1);
    operation.state.store(OperationState::failed_at_issue);
    IoOperation::destroy(&operation);
    return {IssueOutcome::failed, 0, error};
}

}  // namespace

IssueResult issue_read(Session &session, IoOperation &operation, std::int64_t offset,
                       DWORD count) {
    set_offset(operation.overlapped, offset);
    session.pending.fetch_add(1);
    DWORD transferred = 0;
    const BOOL issued = ReadFile(session.handle.load(), operation.data(), count, &transferred,
                                 &operation.overlapped);
    return settle_issue(session, operation, issued, transferred);
}

IssueResult issue_write(Session &session, IoOperation &operation, std::int64_t offset,
                        DWORD count) {
    set_offset(operation.overlapped, offset);
    session.pending.fetch_add(1);
    DWORD transferred = 0;
    const BOOL issued = WriteFile(session.handle.load(), operation.data(), count, &transferred,
                                  &operation.overlapped);
    return settle_issue(session, operation, issued, transferred);
}
