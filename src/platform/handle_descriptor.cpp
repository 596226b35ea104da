#include "platform/handle_descriptor.h"

#include "platform/error_tables.h"
#include "platform/file_object.h"

namespace quorvelin::platform {

// The holder of the descriptor may look at its status flags, or read it itself.
int handle_descriptor(HANDLE handle) {
    File *file = file_from_handle(handle);
    if (file == nullptr)
        return -1;
    if (const int error = file->ensure_blocking(); error != 0) {
        fail_with_errno(error);
        return -1;
    }
    return file->fd();
}

}  // namespace quorvelin::platform
