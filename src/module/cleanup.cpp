#include "module/cleanup.h"

#include <chrono>

#include "engine/iocp_manager.h"
#include "pools/handle_pool.h"

namespace quorvelin::module {

void cleanup() {
    pools::HandlePool::instance().drain_handles();
    engine::IocpManager::instance().close_all_sessions();
    engine::IocpManager::instance().shutdown();
}

BOOL console_ctrl_handler(DWORD ctrl_type) {
    engine::IocpManager &engine = engine::IocpManager::instance();
    switch (ctrl_type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        // Not handled: the next routine (the interpreter's own) still sees the event.
        engine.set_interrupted();
        return FALSE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        engine.set_interrupted();
        // The system gives a handler a few seconds for these events: about half
        // a second goes to the writes still in flight.
        engine.close_all_sessions(std::chrono::milliseconds(511));
        return TRUE;
    default:
        return FALSE;
    }
}

}  // namespace quorvelin::module
