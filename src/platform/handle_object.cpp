/*
 * Turns a raw handle back into its object; the kind-specific lookup builds on the general one, and
 * both report refusal through the last error.
 */
#include "platform/handle_object.h"

namespace quorvelin::platform {

HandleObject *object_from_handle(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto *object = static_cast<HandleObject *>(handle);
    // This reads through the handle, so the two special values must be refused first.
    const ObjectKind kind = object->kind();
    if ((kind != ObjectKind::file && kind != ObjectKind::port) || object->closed()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return object;
}

HandleObject *object_from_handle(HANDLE handle, ObjectKind kind) {
    HandleObject *object = object_from_handle(handle);
    if (object != nullptr && object->kind() != kind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return object;
}

}  // namespace quorvelin::platform
