// An intrusive FIFO of requests. It links them, never frees them: whoever pops
// a request owns it. Not thread-safe: its owner's lock guards it.
#pragma once

#include "platform/io_request.h"

namespace quorvelin::platform {

class RequestList {
public:
    bool empty() const { return head_ == nullptr; }
    IoRequest *front() const { return head_; }

    void push_back(IoRequest *request) {
        request->prev = tail_;
        request->next = nullptr;
        (tail_ != nullptr ? tail_->next : head_) = request;
        tail_ = request;
    }

    IoRequest *pop_front() {
        IoRequest *request = head_;
        if (request != nullptr)
            remove(request);
        return request;
    }

    void remove(IoRequest *request) {
        (request->prev != nullptr ? request->prev->next : head_) = request->next;
        (request->next != nullptr ? request->next->prev : tail_) = request->prev;
        request->prev = request->next = nullptr;
    }

    // Moves every request for which match is true into out, keeping their order.
    template <typename Match>
    unsigned move_matching(Match match, RequestList &out) {
        unsigned moved = 0;
        for (IoRequest *request = head_; request != nullptr;) {
            IoRequest *next = request->next;
            if (match(*request)) {
                remove(request);
                out.push_back(request);
                ++moved;
            }
            request = next;
        }
        return moved;
    }

    unsigned size() const {
        unsigned count = 0;
        for (IoRequest *request = head_; request != nullptr; request = request->next)
            ++count;
        return count;
    }

    void append(RequestList &other) {
        while (IoRequest *request = other.pop_front())
            push_back(request);
    }

private:
    IoRequest *head_ = nullptr;
    IoRequest *tail_ = nullptr;
};

}  // namespace quorvelin::platform
