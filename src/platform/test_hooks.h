// Plain C entry points for tests (Python loads them with ctypes from the
// extension; the C++ tests call them directly). Nothing in normal operation
// calls them.
#pragma once

#include <cstdint>

#include "platform/win32.h"

#define QUORVELIN_TEST_HOOK extern "C" __attribute__((visibility("default")))

// Delivers a console control event as Windows does: on a new thread, to the
// most recently registered routine first, stopping at the first that returns
// TRUE. Waits for that thread; returns whether a routine handled the event.
QUORVELIN_TEST_HOOK BOOL quorvelin_raise_console_event(DWORD ctrl_type);
