// fileno: a C runtime descriptor for the file.
#include "engine/iocp_manager.h"
#include "file/windows_io_backend.h"

namespace quorvelin::file {

// A new descriptor on each call. On Linux it is a descriptor of its own for the same
// open file: closing it leaves the AsyncFile's handle open.
int WindowsIOBackend::fileno() {
    const std::shared_ptr<engine::Session> session = engine::IocpManager::instance().find_session(session_id);
    if (!session) {
        return -1;
    }
    // A file being closed has no descriptor to give: the console handler's close-all
    // claims files under the interpreter lock, then closes their handles without it.
    const HANDLE handle = session->handle.load();
    if (session->open.load() == 0 || handle == INVALID_HANDLE_VALUE) {
        return -1;
    }
    return _open_osfhandle(reinterpret_cast<std::intptr_t>(handle), 0);
}

}  // namespace quorvelin::file
