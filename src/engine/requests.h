// A file's requests from issue to outcome: issued at once or held behind a flush
// or truncation, settled when they finish (giving back what a short or failed
// transfer reserved), and ended by a close. Everything here needs the interpreter
// lock, which every issuer and the dispatcher hold.
#pragma once

#include <Python.h>

#include "engine/session.h"
#include "platform/win32.h"
#include "pools/io_operation.h"

namespace quorvelin::engine {

// Issues the request now, or holds it while a flush or truncation issued before
// it is unfinished (and holds a flush or truncation until the writes issued
// before it have finished). Takes the record and the reference `future`, and
// returns `future`; an outcome known at once settles it on the calling thread.
// The session must be registered.
PyObject *submit_request(Session &session, pools::IoOperation &operation, PyObject *future);

// The dispatcher's part: the packet of a record in the session's flight list.
// Settles it through the file's loop, issues what was held behind it, and ends a
// close that waited for it. Does not retire the record.
// `error` is the request's errno (0 success, platform::end_of_file_status).
void complete_request(Session &session, pools::IoOperation &operation, DWORD bytes, int error);

// Cancels the reads of a file being closed: those in flight through CancelIoEx
// (their packets come with ECANCELED), those held at once. Writes,
// flushes and truncations go on, so nothing a program issued is dropped.
void cancel_reads(Session &session);

// A close gave up waiting: every request still held or in flight fails with the
// close time-out error, through its loop, and its late completion goes nowhere.
void abandon_requests(Session &session);

}  // namespace quorvelin::engine
