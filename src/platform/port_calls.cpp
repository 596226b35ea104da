// The completion port calls.
#include "platform/completion_port.h"
#include "platform/error_tables.h"
#include "platform/file_object.h"
#include "platform/waking_port.h"
#include "platform/win32.h"

#include <cerrno>

namespace quorvelin::platform {
namespace {

HANDLE fail_port(DWORD code) {
    SetLastError(code);
    return nullptr;
}

HANDLE new_port() {
    Port *port = Port::create();
    return port != nullptr ? to_handle(port) : fail_port(ERROR_NOT_ENOUGH_MEMORY);
}

// A lent descriptor may be closed by its owner at any time, so no request may
// be left running on it: it cannot report to a port.
HANDLE associate(HANDLE file_handle, HANDLE existing_port, ULONG_PTR key) {
    File *file = file_from_handle(file_handle);
    if (file == nullptr)
        return nullptr;
    if (!file->owns_fd())
        return fail_port(ERROR_INVALID_PARAMETER);
    const HANDLE port_handle = existing_port != nullptr ? existing_port : new_port();
    Port *port = port_from_handle(port_handle);
    if (port == nullptr)
        return nullptr;
    if (!file->associate(port, key)) {
        if (existing_port == nullptr)
            CloseHandle(port_handle);
        return fail_port(ERROR_INVALID_PARAMETER);
    }
    return port_handle;
}

}  // namespace
}  // namespace quorvelin::platform

using namespace quorvelin::platform;

// Every thread may wait on a port; the concurrency hint has nothing to limit.
HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existing_port, ULONG_PTR completion_key,
                              DWORD /*concurrent_threads*/) {
    if (file != INVALID_HANDLE_VALUE)
        return associate(file, existing_port, completion_key);
    if (existing_port != nullptr)
        return fail_port(ERROR_INVALID_PARAMETER);
    return new_port();
}

// There are no APCs on Linux: an alertable wait is an ordinary wait.
BOOL GetQueuedCompletionStatusEx(HANDLE port_handle, LPOVERLAPPED_ENTRY entries, ULONG count,
                                 ULONG *removed, DWORD milliseconds, BOOL /*alertable*/) {
    if (removed != nullptr)
        *removed = 0;
    Port *port = port_from_handle(port_handle);
    if (port == nullptr)
        return FALSE;
    if (entries == nullptr || count == 0 || removed == nullptr)
        return fail_with(ERROR_INVALID_PARAMETER);
    // Keeps the port while this thread waits, even if its handle is closed meanwhile.
    port->retain();
    DWORD error = ERROR_SUCCESS;
    const ULONG taken = port->pop(entries, count, milliseconds, &error);
    port->release();
    if (taken == 0)
        return fail_with(error);
    *removed = taken;
    return TRUE;
}

BOOL PostQueuedCompletionStatus(HANDLE port_handle, DWORD bytes, ULONG_PTR completion_key,
                                LPOVERLAPPED overlapped) {
    Port *port = port_from_handle(port_handle);
    if (port == nullptr)
        return FALSE;
    if (!port->push(CompletionPacket{completion_key, overlapped, 0, bytes}))
        return fail_with(ERROR_NOT_ENOUGH_MEMORY);
    return TRUE;
}

// FILE_SKIP_SET_EVENT_ON_HANDLE changes nothing here: no event is ever set.
// Modes once set stay set, as on Windows.
BOOL SetFileCompletionNotificationModes(HANDLE file_handle, UCHAR flags) {
    File *file = file_from_handle(file_handle);
    if (file == nullptr)
        return FALSE;
    if ((flags & ~(FILE_SKIP_COMPLETION_PORT_ON_SUCCESS | FILE_SKIP_SET_EVENT_ON_HANDLE)) != 0)
        return fail_with(ERROR_INVALID_PARAMETER);
    file->add_notification_modes(flags);
    return TRUE;
}

namespace quorvelin::platform {

HANDLE create_waking_port() {
    Port *port = Port::create_waking();
    if (port == nullptr)
        return fail_port(errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_TOO_MANY_OPEN_FILES);
    return to_handle(port);
}

int port_wake_descriptor(HANDLE port_handle) {
    Port *port = port_from_handle(port_handle);
    if (port == nullptr)
        return -1;
    if (port->wake_descriptor() < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    return port->wake_descriptor();
}

}  // namespace quorvelin::platform
