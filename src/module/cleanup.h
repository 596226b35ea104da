// The two ways native resources are released before the process ends.
#pragma once

#include "platform/win32.h"

namespace quorvelin::module {

// cleanup(): drain the handle pool, close every file, stop the engine for good.
void cleanup();

// Runs on a thread the system creates for the event, without the interpreter lock.
BOOL console_ctrl_handler(DWORD ctrl_type);

}  // namespace quorvelin::module
