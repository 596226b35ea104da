#include "platform/handle_descriptor.h"

#include "platform/file_object.h"

namespace quorvelin::platform {

int handle_descriptor(HANDLE handle) {
    const File *file = file_from_handle(handle);
    return file != nullptr ? file->fd() : -1;
}

}  // namespace quorvelin::platform
