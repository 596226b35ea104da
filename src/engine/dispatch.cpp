#include "engine/dispatch.h"

#include <Python.h>

#include <exception>
#include <memory>

#include "engine/iocp_manager.h"
#include "engine/loop_state.h"
#include "engine/requests.h"
#include "pools/io_operation.h"

namespace quorvelin::engine {

namespace {

bool claim(pools::IoOperation &operation) {
    pools::OperationState expected = pools::OperationState::in_flight;
    return operation.state.compare_exchange_strong(expected, pools::OperationState::claimed);
}

}  // namespace

void dispatch_completion(std::uint64_t key, pools::IoOperation *operation, DWORD bytes,
                         DWORD status) {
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
            complete_request(*session, *operation, bytes, status);
            if (session->closing_later && session->pending.load() == 0) {
                engine.finish_close(*session);
            }
        }
    }
    pools::retire_operation(operation);
}

}  // namespace quorvelin::engine
