/*
 * Keeps a Win32 code and an errno per thread, written together by set_last_error so the two
 * getters describe the same outcome.
 */
#include "platform/error_tables.h"
#include "platform/last_errno.h"
#include "platform/win32.h"

namespace quorvelin::platform {
namespace {

thread_local DWORD last_error = ERROR_SUCCESS;
thread_local int last_error_errno = 0;

}  // namespace

void set_last_error(DWORD code, int errno_value) {
    last_error = code;
    last_error_errno = errno_value;
}

int last_errno() {
    return last_error_errno;
}

}  // namespace quorvelin::platform

DWORD GetLastError() {
    return quorvelin::platform::last_error;
}

void SetLastError(DWORD code) {
    // Replaces the errno too, or last_errno() would still report an earlier call's.
    quorvelin::platform::set_last_error(code, quorvelin::platform::errno_from_win32_error(code));
}
