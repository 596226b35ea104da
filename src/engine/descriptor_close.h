// The last step of an awaited close: the descriptor's close(2) can wait for the
// device (ext4 allocating delayed blocks of a truncated file, a network file
// system's flush), so it runs on a pool thread and the close's future settles
// once it has, with close(2)'s error if it had one.
#pragma once

#include <Python.h>

#include "engine/loop_state.h"
#include "engine/session.h"
#include "pools/io_operation.h"

namespace quorvelin::engine {

// Takes the session's handle and hands its close to the pool; the packet that
// follows is given to descriptor_closed. False when the close could not be
// handed over: the handle is then closed here, or still the session's when
// nothing was started. `future` is borrowed. Interpreter lock.
bool close_descriptor_later(Session &session, PyObject *future);

// Settles the close's future from its packet, through the file's loop: None, or
// the OSError of close(2).
void settle_descriptor_close(LoopState &state, pools::IoOperation &operation, int error);

}  // namespace quorvelin::engine
