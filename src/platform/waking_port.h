// Completion ports an event loop can watch (a Linux addition). Windows lets a
// loop wait on a port itself; a Linux loop waits on descriptors, so such a port
// keeps an eventfd that becomes readable when a packet reaches its empty queue
// (and again when a capped GetQueuedCompletionStatusEx leaves packets behind).
// The loop then takes the packets with GetQueuedCompletionStatusEx and a time-out
// of 0, which also resets the eventfd. The eventfd is the port's: it is closed
// when the port goes, after CloseHandle and the last associated file.
#pragma once

#include "platform/win32.h"

namespace quorvelin::platform {

// A new port with its eventfd, or null with last error 8 (memory) or 4 (no
// descriptor left).
HANDLE create_waking_port();

// The eventfd of a waking port; -1 with last error 6 for any other handle.
int port_wake_descriptor(HANDLE port);

}  // namespace quorvelin::platform
