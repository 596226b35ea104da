#include "platform/handle_object.h"

#include "platform/completion_port.h"
#include "platform/file_object.h"

namespace {

HandleObject *object_of_kind(HANDLE handle, ObjectKind kind) {
    HandleObject *object = object_from_handle(handle);
    if (object != nullptr && object->kind() != kind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return object;
}

}  // namespace

HandleObject *object_from_handle(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto *object = static_cast<HandleObject *>(handle);
    const ObjectKind kind = object->kind();
    if ((kind != ObjectKind::file && kind != ObjectKind::port) || object->closed()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return object;
}

File *file_from_handle(HANDLE handle) {
    return static_cast<File *>(object_of_kind(handle, ObjectKind::file));
}

Port *port_from_handle(HANDLE handle) {
    return static_cast<Port *>(object_of_kind(handle, ObjectKind::port));
}
