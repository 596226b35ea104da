#include "platform/port_ring.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/backend_choice.h"
#include "platform/completion_port.h"
#include "platform/file_object.h"
#include "platform/fork_child.h"
#include "platform/never_destroyed.h"
#include "platform/read_fast_path.h"
#include "platform/request_completion.h"
#include "platform/ring_attachment.h"
#include "platform/uring_support.h"

namespace quorvelin::platform {

namespace {

// Every ring of the process, for the fork handler, for each thread's end,
// which may come during the process's static teardown, and for the threads that
// reap rings they do not own: never destroyed. A ring leaves the list before it
// is deleted, and only its owner deletes it, so a ring found under `lock` may be
// used while it is held.
struct Rings {
    std::mutex lock;  // guards the fields below; taken before a ring's own lock
    std::vector<PortRing *> all;
    std::string flags_seen;
    std::uint64_t created = 0;  // since the module was loaded, or since the fork
};

Rings &rings() {
    return never_destroyed<Rings>();
}

std::uint64_t offset_of(const IoRequest &request) {
    return request.offset + request.done;
}

// The owner's last step: once out of the list no other thread reaches the ring.
void destroy(PortRing *ring) {
    {
        std::lock_guard lock(rings().lock);
        std::erase(rings().all, ring);
    }
    ring->detach();
    delete ring;
}

// Rings of this thread whose port is gone: closed once nothing is in flight,
// or, when `waiting` (the thread ends), after waiting for it.
void close_rings_owned_here(bool waiting) {
    std::vector<PortRing *> mine;
    {
        std::lock_guard lock(rings().lock);
        for (PortRing *ring : rings().all)
            if (ring->owner() == this_thread_token() && (waiting || ring->port_closed()))
                mine.push_back(ring);
    }
    for (PortRing *ring : mine) {
        if (waiting)
            ring->drain();
        else
            ring->reap();
        if (ring->idle())
            destroy(ring);
    }
}

// A thread that ends with requests on its ring would have the kernel cancel
// them (writes not yet started included): it waits for them first.
struct RingsOfThisThread {
    RingsOfThisThread() = default;
    RingsOfThisThread(const RingsOfThisThread &) = delete;
    RingsOfThisThread &operator=(const RingsOfThisThread &) = delete;
    ~RingsOfThisThread() { close_rings_owned_here(true); }
    void watch() {}
};
thread_local RingsOfThisThread rings_of_this_thread;

}  // namespace

PortRing::PortRing(std::unique_ptr<UringRing> ring, Port *port)
    : ring_(std::move(ring)),
      port_(port),
      owner_(this_thread_token()) {
    port_->retain();
}

PortRing::~PortRing() {
    if (port_ != nullptr)
        port_->release();
}

bool PortRing::awaits_closing() const {
    return port_ != nullptr && port_->closed();
}

bool PortRing::port_closed() {
    std::lock_guard lock(lock_);
    return port_ == nullptr || port_->closed();
}

void PortRing::detach() {
    std::lock_guard lock(lock_);
    if (port_ != nullptr)
        port_->set_ring(nullptr, nullptr);
}

bool PortRing::idle() {
    std::lock_guard lock(lock_);
    return idle_locked();
}

// An idle ring submits at once, for the latency of a lone request. A busy one
// gathers what the loop issues and submits it when the loop next calls back (its
// eventfd is signalled for that): one system call, and one kick of the device, for
// a whole iteration's requests instead of one each.
bool PortRing::submit(IoRequest *request) {
    std::lock_guard lock(lock_);
    if (!ring_)
        return false;
    const bool idle = ring_->in_flight() == 0;
    if (!queue_rest(request))
        return false;
    in_flight_.push_back(request);
    if (idle) {
        push_to_kernel();
    } else if (!unsubmitted_) {
        unsubmitted_ = true;
        port_->signal_watcher();
    }
    return true;
}
bool PortRing::queue_rest(IoRequest *request) {
    std::byte *rest = request->buffer + request->done;
    const unsigned length = request->length - request->done;
    const auto user_data = reinterpret_cast<std::uint64_t>(request);
    if (request->kind == RequestKind::write)
        return ring_->queue_write(request->file->fd(), rest, length, offset_of(*request),
                                  user_data);
    return ring_->queue_read(request->file->fd(), rest, length, offset_of(*request), user_data);
}

// A submit refused (no memory in the kernel) leaves the entries queued: the
// port calls its watcher back, whose reap submits them again.
void PortRing::push_to_kernel() {
    unsubmitted_ = ring_->submit() < 0;
    if (unsubmitted_)
        port_->signal_watcher();
}

void PortRing::on_completion(void *context, std::uint64_t user_data, std::int32_t result) {
    static_cast<PortRing *>(context)->completed(reinterpret_cast<IoRequest *>(user_data), result);
}

// Short reads go on for the rest, as the pool's do; a read that finds nothing
// more has met the end of the file. A request the ring cannot take back goes
// on in the pool. A failure after a short transfer reports what was moved
// before it, as the pool's does.
void PortRing::completed(IoRequest *request, std::int32_t result) {
    TransferOutcome outcome;
    const bool retry = result == -EAGAIN || result == -EINTR;
    if (retry || (result > 0 && request->done + static_cast<DWORD>(result) < request->length)) {
        if (result > 0)
            request->done += static_cast<DWORD>(result);
        if (queue_rest(request)) {
            unsubmitted_ = true;
            return;
        }
        in_flight_.remove(request);
        RequestBackend *pool = request_backend();
        if (pool != nullptr && pool->submit(request))
            return;
        outcome.error = ENOMEM;
        outcome.bytes = request->done;
        finish_request(request, outcome);
        return;
    }
    in_flight_.remove(request);
    outcome.bytes = request->done;
    if (result < 0) {
        outcome.error = -result;
    } else {
        outcome.bytes += static_cast<DWORD>(result);
        // A write the system took nothing more of fails; a read has met the end.
        if (result == 0 && request->kind == RequestKind::write)
            outcome.error = EIO;
        else
            outcome.end_of_file = outcome.bytes == 0;
    }
    finish_request(request, outcome);
}

void PortRing::reap() {
    std::lock_guard lock(lock_);
    reap_locked();
}

void PortRing::reap_locked() {
    if (!ring_)
        return;
    if (unsubmitted_)
        push_to_kernel();
    while (ring_->reap(on_completion, this, ring_->capacity()) > 0) {
    }
    if (unsubmitted_)
        push_to_kernel();
}

// Another thread never waits here: the owner may hold the ring for as long as
// its requests take (draining as it ends), and the caller may hold the
// interpreter lock.
bool PortRing::reap_if_free() {
    std::unique_lock lock(lock_, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    reap_locked();
    return true;
}

bool PortRing::close_if_idle() {
    std::unique_lock lock(lock_, std::try_to_lock);
    if (!lock.owns_lock() || port_ == nullptr || !port_->closed())
        return false;
    reap_locked();
    if (!idle_locked())
        return false;
    ring_.reset();
    port_->set_ring(nullptr, nullptr);
    std::exchange(port_, nullptr)->release();
    return true;
}

CancelResult PortRing::cancel(const File *file, LPOVERLAPPED overlapped) {
    CancelResult result;
    std::lock_guard lock(lock_);
    if (!ring_)
        return result;
    for (IoRequest *request = in_flight_.front(); request != nullptr; request = request->next) {
        if (request->file != file || (overlapped != nullptr && request->overlapped != overlapped))
            continue;
        result.running = true;
        if (!ring_->queue_cancel(reinterpret_cast<std::uint64_t>(request)))
            break;  // no room: the rest finish normally
        unsubmitted_ = true;
    }
    if (unsubmitted_)
        push_to_kernel();
    return result;
}

// Holds the ring throughout: another thread reaping meanwhile could take the
// completion this wait is for.
void PortRing::drain() {
    std::lock_guard lock(lock_);
    reap_locked();
    while (!idle_locked()) {
        ring_->wait_for_completion();
        reap_locked();
    }
}

void PortRing::forget_after_fork() {
    std::construct_at(&lock_);  // its holder, if any, is not in this process
    if (ring_)
        ring_->forget_after_fork();
}

bool submit_to_ring(File &file, IoRequest *request) {
    const FaultKind fault = request->fault.kind;
    const bool kind_taken =
        request->kind == RequestKind::read || request->kind == RequestKind::write;
    // The kernel copies a buffered transfer it can do at once (cached pages, a
    // file system with asynchronous buffered writes) inside the submitting call,
    // and a natively asynchronous read's data in the submitter's task work: on the
    // loop's thread either way. Large ones go to the pool, as with the inline path.
    const bool small = request->length - request->done <= max_inline_read;
    if (!kind_taken || !small || (fault != FaultKind::none && fault != FaultKind::miss))
        return false;
    Port &port = *file.port();
    PortRing *ring = port.ring_here();
    if (ring == nullptr)
        return false;
    // Measured here (4 KiB on ext4): a lone write finishes twice as fast through
    // a pool thread as through the kernel's worker, while writes in flight
    // together go 1.4 times as fast through the ring. A write joins the ring when
    // anything else of the loop is in flight there or in the pool.
    if (request->kind == RequestKind::write && ring->idle() && !port.lone_writes_running()) {
        request->lone_write = true;
        port.lone_write_started();
        return false;
    }
    return ring->submit(request);
}

void reap_ring_elsewhere(Port &port) {
    std::lock_guard lock(rings().lock);
    for (PortRing *ring : rings().all) {
        if (ring->serves(&port)) {
            ring->reap_if_free();
            return;
        }
    }
}

// The owner closes an idle ring at once. Another thread closes the kernel's
// ring and lets go of the port, and leaves the rest to the owner.
void port_closing(Port &port) {
    if (PortRing *ring = port.ring_here()) {
        ring->reap();
        if (ring->idle())
            destroy(ring);
        return;
    }
    std::lock_guard lock(rings().lock);
    for (PortRing *ring : rings().all) {
        if (ring->serves(&port)) {
            ring->close_if_idle();
            return;
        }
    }
}

bool close_rings_of_closed_ports() {
    bool left = false;
    std::lock_guard lock(rings().lock);
    for (PortRing *ring : rings().all)
        if (ring->awaits_closing() && !ring->close_if_idle())
            left = true;
    return left;
}

void renew_rings_in_child() {
    std::construct_at(&rings().lock);
    for (PortRing *ring : rings().all) {
        ring->forget_after_fork();
        ring->detach();  // its requests are the parent's: abandoned, never finished here
    }
    rings().all.clear();
    rings().created = 0;
}

std::string ring_refusal() {
    const char *choice = std::getenv("QUORVELIN_BACKEND");
    if (choice != nullptr && std::string_view(choice) == "thread_pool")
        return "QUORVELIN_BACKEND is thread_pool";
    return std::string(uring_unavailable_reason());
}

std::string attach_ring(HANDLE port_handle, const RingSettings &settings) {
    std::string why = ring_refusal();
    if (!why.empty())
        return why;
    Port *port = port_from_handle(port_handle);
    if (port == nullptr || port->wake_descriptor() < 0)
        return "not a waking port";
    if (port->has_ring())
        return "the port has a ring already";
    close_rings_owned_here(false);
    rings_of_this_thread.watch();
    std::unique_ptr<UringRing> ring =
        UringRing::create(UringSettings{settings.queue_depth, settings.sqpoll, settings.io_workers},
                          port->wake_descriptor(), &why);
    if (ring == nullptr)
        return why;
    const std::string flags(ring->flags_description());
    auto *owned = new (std::nothrow) PortRing(std::move(ring), port);
    if (owned == nullptr)
        return "out of memory";
    try {
        std::lock_guard lock(rings().lock);
        rings().all.push_back(owned);
        rings().flags_seen = flags;
        ++rings().created;
    } catch (const std::bad_alloc &) {
        delete owned;
        return "out of memory";
    }
    port->set_ring(owned, this_thread_token());
    return "";
}

std::string ring_flags() {
    std::lock_guard lock(rings().lock);
    return rings().flags_seen;
}

std::uint64_t rings_created() {
    std::lock_guard lock(rings().lock);
    return rings().created;
}

}  // namespace quorvelin::platform
