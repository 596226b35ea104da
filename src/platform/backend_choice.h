// The process's request backend.
#pragma once

#include "platform/request_backend.h"

// Chosen on first use and never destroyed, so that no request outstanding at
// exit meets a destroyed backend.
RequestBackend &request_backend();
