#include "engine/dispatch.h"

#include <Python.h>

#include <exception>
#include <memory>

#include "engine/iocp_manager.h"
#include "engine/loop_state.h"
#include "engine/requests.h"
#include "platform/last_errno.h"
#include "pools/io_operation.h"

namespace quorvelin::engine {

namespace {

bool claim(pools::IoOperation &operation) {
    pools::OperationState expected = pools::OperationState::in_flight;
    return operation.state.compare_exchange_strong(expected, pools::OperationState::claimed);
}

}  // namespace

void dispatch_completion(std::uint64_t key, pools::IoOperation *operation, DWORD bytes,
                         int error) {
    // A record already claimed, or destroyed by an issuer that saw it fail, is
    // not ours to touch.
    if (!claim(*operation)) {
        return;
    }
    // A request whose close stopped waiting for it has no future any more: its
    // outcome was already given, and its file may be gone.
    if (operation->future != nullptr) {
        IocpManager &engine = IocpManager::instance();
        if (const std::shared_ptr<Session> session = engine.find_session(key)) {
            if (operation->purpose == pools::OperationPurpose::close) {
                engine.descriptor_closed(*session, *operation, error);
                pools::retire_operation(operation);
                return;
            }
            complete_request(*session, *operation, bytes, error);
            if (session->closing_later && session->pending.load() == 0) {
                engine.finish_close(*session);
            }
        }
    }
    pools::retire_operation(operation);
}

void dispatch_packets(const OVERLAPPED_ENTRY *entries, ULONG count) {
    for (ULONG i = 0; i < count; ++i) {
        const OVERLAPPED_ENTRY &entry = entries[i];
        // Key 0 without an overlapped structure is the engine's wake-up packet.
        if (entry.lpOverlapped == nullptr || entry.lpCompletionKey == 0) {
            continue;
        }
        dispatch_completion(entry.lpCompletionKey,
                            reinterpret_cast<pools::IoOperation *>(entry.lpOverlapped),
                            entry.dwNumberOfBytesTransferred,
                            platform::request_errno(entry.Internal));
    }
    pools::sweep_retired_operations();
}

}  // namespace quorvelin::engine
