#include "platform/request_completion.h"

#include <time.h>

#include "platform/completion_port.h"
#include "platform/error_tables.h"
#include "platform/file_object.h"

namespace quorvelin::platform {

namespace {

// Internal carries the NTSTATUS in its low 32 bits.
ULONG_PTR status_word(NTSTATUS status) {
    return static_cast<std::uint32_t>(status);
}

CompletionPacket packet_for(const File &file, LPOVERLAPPED overlapped, NTSTATUS status,
                            DWORD bytes) {
    return CompletionPacket{file.key(), overlapped, status_word(status), bytes};
}

// A packet that cannot be queued would leave its request pending forever, so a
// finisher off the caller's thread waits for memory instead of dropping it.
void push_until_queued(Port &port, const CompletionPacket &packet) {
    const timespec pause{0, 1'000'000};
    while (!port.push(packet))
        nanosleep(&pause, nullptr);
}

}  // namespace

NTSTATUS status_of(const TransferOutcome &outcome) {
    if (outcome.error != 0)
        return completion_status_from_errno(outcome.error);
    return outcome.end_of_file ? STATUS_END_OF_FILE : STATUS_SUCCESS;
}

void finish_request(IoRequest *request, const TransferOutcome &outcome) {
    const NTSTATUS status = status_of(outcome);
    request->overlapped->Internal = status_word(status);
    request->overlapped->InternalHigh = outcome.bytes;
    if (outcome.landed >= 0) {
        const auto landed = static_cast<std::uint64_t>(outcome.landed);
        request->overlapped->Offset = static_cast<DWORD>(landed);
        request->overlapped->OffsetHigh = static_cast<DWORD>(landed >> 32);
    }
    File *file = request->file;
    const CompletionPacket packet = packet_for(*file, request->overlapped, status, outcome.bytes);
    Port *port = file->port();
    port->retain();  // the file, and its hold on the port, may go with the request
    delete request;
    file->release();
    push_until_queued(*port, packet);
    port->release();
}

bool complete_at_once(File &file, OVERLAPPED &overlapped, DWORD bytes) {
    overlapped.Internal = status_word(STATUS_SUCCESS);
    overlapped.InternalHigh = bytes;
    if (file.skips_port_on_success())
        return true;
    return file.port()->push(packet_for(file, &overlapped, STATUS_SUCCESS, bytes));
}

}  // namespace quorvelin::platform
