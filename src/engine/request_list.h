// An intrusive FIFO of a session's operation records, linked through their
// prev_in_session/next_in_session fields. It links, never owns. Guarded by the
// interpreter lock, like everything that issues or settles a request.
#pragma once

#include <cstddef>

#include "pools/io_operation.h"

namespace quorvelin::engine {

class RequestList {
public:
    bool empty() const { return first_ == nullptr; }
    pools::IoOperation *front() const { return first_; }
    std::size_t size() const { return size_; }

    void push_back(pools::IoOperation *operation) {
        operation->prev_in_session = last_;
        operation->next_in_session = nullptr;
        (last_ != nullptr ? last_->next_in_session : first_) = operation;
        last_ = operation;
        ++size_;
    }

    void remove(pools::IoOperation *operation) {
        auto *prev = operation->prev_in_session;
        auto *next = operation->next_in_session;
        (prev != nullptr ? prev->next_in_session : first_) = next;
        (next != nullptr ? next->prev_in_session : last_) = prev;
        operation->prev_in_session = operation->next_in_session = nullptr;
        --size_;
    }

    pools::IoOperation *pop_front() {
        pools::IoOperation *operation = first_;
        if (operation != nullptr)
            remove(operation);
        return operation;
    }

    template <typename Visit>
    void for_each(Visit visit) const {
        for (pools::IoOperation *operation = first_; operation != nullptr;) {
            pools::IoOperation *next = operation->next_in_session;
            visit(operation);
            operation = next;
        }
    }

private:
    pools::IoOperation *first_ = nullptr;
    pools::IoOperation *last_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace quorvelin::engine
