// fileno: the file's descriptor.
#include "engine/iocp_manager.h"
#include "file/windows_io_backend.h"
#include "platform/handle_descriptor.h"

namespace quorvelin::file {

// The handle's own descriptor, the same number on each call while the file is
// open; it stays the file's, so the caller must not close it.
int WindowsIOBackend::fileno() {
    const std::shared_ptr<engine::Session> session =
        engine::IocpManager::instance().find_session(session_id);
    if (!session) {
        return -1;
    }
    // A file being closed has no descriptor to give: the console handler's close-all
    // claims files under the interpreter lock, then closes their handles without it.
    const HANDLE handle = session->handle.load();
    if (session->open.load() == 0 || handle == INVALID_HANDLE_VALUE) {
        return -1;
    }
    return platform::handle_descriptor(handle);
}

}  // namespace quorvelin::file
