// The process's request backend.
#pragma once

#include "platform/request_backend.h"

namespace quorvelin::platform {

// Chosen on first use and never destroyed, so that no request outstanding at
// exit meets a destroyed backend. Null only when memory for it cannot be found
// (a later call tries again).
RequestBackend *request_backend();

}  // namespace quorvelin::platform
