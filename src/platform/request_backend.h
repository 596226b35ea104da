// The asynchronous side of file requests: it runs the requests that did not
// finish on the issuing thread. The Win32 calls above it see only this
// interface: a thread pool implements it today, and a kernel queue such as
// io_uring can replace it without any change above.
#pragma once

#include "platform/io_request.h"
#include "platform/win32.h"

namespace quorvelin::platform {

struct CancelResult {
    unsigned cancelled = 0;  // finished here with ECANCELED
    bool running = false;    // a matching request had started and will finish normally
};

class RequestBackend {
public:
    virtual ~RequestBackend() = default;

    // Takes the request; it finishes later through finish_request. False when
    // the backend cannot run it: the request is then still the caller's.
    virtual bool submit(IoRequest *request) = 0;

    // Finishes with ECANCELED every request of file not yet started
    // (only the one using overlapped, when given).
    virtual CancelResult cancel(const File *file, LPOVERLAPPED overlapped) = 0;

    // The fault hook's stalled requests: how many are held, and letting them go.
    virtual unsigned stalled_count() = 0;
    virtual void release_stalled() = 0;

    // Threads running requests; 0 before the first request needed one.
    virtual unsigned thread_count() = 0;
};

}  // namespace quorvelin::platform
