// The open files of the process by session id.
//
// `lock_` is held only for the table operations themselves (shared for lookups
// and snapshots, exclusive to change the table); never while Python runs or the
// interpreter lock is awaited, and never together with the loop states' lock.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/session.h"
#include "platform/srw_lock.h"

namespace quorvelin::engine {

using SessionList = std::vector<std::shared_ptr<Session>>;

class SessionTable {
public:
    // Runs `associate` and, when it succeeds, inserts the session, all under the
    // exclusive lock, so that a closing table cannot slip in between. Returns
    // false without running `associate` when the table no longer accepts.
    template <typename Associate>
    bool admit(const std::shared_ptr<Session> &session, Associate &&associate) {
        platform::ExclusiveLock hold(lock_);
        if (!accepting_) {
            return false;
        }
        if (associate()) {
            sessions_.emplace(session->id, session);
        }
        return true;
    }

    void set_accepting(bool accepting);
    // Empty when the id is not (or no longer) in the table.
    std::shared_ptr<Session> find(std::uint64_t id);
    // Removes the entry and hands its pointer to the caller, who drops it outside the lock.
    std::shared_ptr<Session> remove(std::uint64_t id);
    SessionList snapshot();
    void remove_all(const SessionList &sessions);
    // Everything still in the table, which is left empty.
    SessionList take_all();

private:
    platform::SrwLock lock_;
    std::unordered_map<std::uint64_t, std::shared_ptr<Session>> sessions_ GUARDED_BY(lock_);
    bool accepting_ GUARDED_BY(lock_) = false;  // registrations may still be admitted
};

}  // namespace quorvelin::engine
