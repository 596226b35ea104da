#include "platform/request_completion.h"

#include <time.h>

#include <cerrno>

#include "platform/completion_port.h"
#include "platform/file_object.h"
#include "platform/last_errno.h"

namespace quorvelin::platform {

namespace {

CompletionPacket packet_for(const File &file, LPOVERLAPPED overlapped, ULONG_PTR internal,
                            DWORD bytes) {
    return CompletionPacket{file.key(), overlapped, internal, bytes};
}

// A packet that cannot be queued would leave its request pending forever, so a
// finisher off the caller's thread waits for memory instead of dropping it.
void push_until_queued(Port &port, const CompletionPacket &packet) {
    const timespec pause{0, 1'000'000};
    while (!port.push(packet))
        nanosleep(&pause, nullptr);
}

}  // namespace

ULONG_PTR internal_of(const TransferOutcome &outcome) {
    const int error =
        outcome.error != 0 ? outcome.error : outcome.end_of_file ? end_of_file_status : 0;
    return static_cast<ULONG_PTR>(error);
}

void finish_request(IoRequest *request, const TransferOutcome &outcome) {
    const ULONG_PTR internal = internal_of(outcome);
    request->overlapped->Internal = internal;
    request->overlapped->InternalHigh = outcome.bytes;
    if (outcome.landed >= 0) {
        const auto landed = static_cast<std::uint64_t>(outcome.landed);
        request->overlapped->Offset = static_cast<DWORD>(landed);
        request->overlapped->OffsetHigh = static_cast<DWORD>(landed >> 32);
    }
    File *file = request->file;
    const CompletionPacket packet = packet_for(*file, request->overlapped, internal, outcome.bytes);
    Port *port = file->port();
    port->retain();  // the file, and its hold on the port, may go with the request
    if (request->lone_write)
        port->lone_write_finished();
    delete request;
    file->release();
    push_until_queued(*port, packet);
    port->release();
}

bool complete_at_once(File &file, OVERLAPPED &overlapped, DWORD bytes) {
    overlapped.Internal = 0;
    overlapped.InternalHigh = bytes;
    if (file.skips_port_on_success())
        return true;
    return file.port()->push(packet_for(file, &overlapped, overlapped.Internal, bytes));
}

}  // namespace quorvelin::platform
