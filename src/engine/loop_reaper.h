// Completions delivered straight to an event loop's thread. The loop's files
// report to a port of its own whose eventfd the loop watches (add_reader); the
// reader callback, on the loop's thread with the interpreter lock held, takes
// what arrived, dispatches it and hands the results to their futures at once:
// no worker thread, no call_soon_threadsafe, no second take of the lock.
#pragma once

#include <Python.h>

#include <memory>

#include "engine/delivery_queue.h"
#include "platform/win32.h"

namespace quorvelin::engine {

class LoopReaper {
public:
    // One callback takes at most this many packets, so that it cannot hold the
    // loop long; the port calls back again for the rest.
    static constexpr ULONG batch_limit = 256;

    // Throws std::runtime_error when the port cannot be made.
    explicit LoopReaper(std::shared_ptr<DeliveryQueue> delivery);
    // Closes the port: by then the loop no longer calls back (the reader was
    // removed, or the loop dropped it when closing).
    ~LoopReaper();
    LoopReaper(const LoopReaper &) = delete;
    LoopReaper &operator=(const LoopReaper &) = delete;

    HANDLE port() const { return port_; }
    int wake_descriptor() const { return wake_descriptor_; }
    // True while the callback dispatches: results then wait for its hand-over.
    bool reaping() const { return reaping_; }

    // Closes the port (its eventfd with it) once the loop no longer watches it,
    // although the loop may still hold the callback a while; a late call then
    // finds nothing. Interpreter lock held.
    void close();
    // The reader callback's body. Interpreter lock held.
    void reap();
    // Dispatches what waits without handing it over: for another thread when the
    // loop cannot call back (closed, or the process is exiting). Interpreter lock held.
    void dispatch_waiting();

private:
    ULONG take_and_dispatch();

    HANDLE port_;  // null once closed; interpreter lock
    int wake_descriptor_;
    std::shared_ptr<DeliveryQueue> delivery_;
    bool reaping_ = false;  // interpreter lock
};

}  // namespace quorvelin::engine
