#include "platform/win32.h"

namespace quorvelin::platform {
namespace {

thread_local DWORD last_error = ERROR_SUCCESS;

}  // namespace
}  // namespace quorvelin::platform

DWORD GetLastError() {
    return quorvelin::platform::last_error;
}

void SetLastError(DWORD code) {
    quorvelin::platform::last_error = code;
}
