/*
 * Only the map and the flag are touched under `lock_`; sessions leave as shared pointers, which
 * stay valid after another thread removes the entry.
 */
#include "engine/session_table.h"

namespace quorvelin::engine {

void SessionTable::set_accepting(bool accepting) {
    platform::ExclusiveLock hold(lock_);
    // Waits out an admit() in progress: once false is set, no session enters until it is true
    // again.
    accepting_ = accepting;
}

std::shared_ptr<Session> SessionTable::find(std::uint64_t id) {
    platform::SharedLock hold(lock_);
    const auto found = sessions_.find(id);
    return found == sessions_.end() ? nullptr : found->second;
}

std::shared_ptr<Session> SessionTable::remove(std::uint64_t id) {
    std::shared_ptr<Session> removed;
    platform::ExclusiveLock hold(lock_);
    const auto found = sessions_.find(id);
    if (found != sessions_.end()) {
        // Moved out first, so the erase destroys an empty pointer, not a session.
        removed = std::move(found->second);
        sessions_.erase(found);
    }
    return removed;
}

SessionList SessionTable::snapshot() {
    SessionList sessions;
    platform::SharedLock hold(lock_);
    sessions.reserve(sessions_.size());
    for (const auto &entry : sessions_) {
        sessions.push_back(entry.second);
    }
    return sessions;
}

void SessionTable::remove_all(const SessionList &sessions) {
    platform::ExclusiveLock hold(lock_);
    for (const auto &session : sessions) {
        // Ids already gone are skipped; the caller's list keeps its sessions alive through the
        // erase.
        sessions_.erase(session->id);
    }
}

SessionList SessionTable::take_all() {
    std::unordered_map<std::uint64_t, std::shared_ptr<Session>> taken;
    {
        platform::ExclusiveLock hold(lock_);
        // A constant-time swap, so the list is allocated and filled without blocking lookups.
        taken.swap(sessions_);
    }
    SessionList sessions;
    sessions.reserve(taken.size());
    for (auto &entry : taken) {
        sessions.push_back(std::move(entry.second));
    }
    return sessions;
}

}  // namespace quorvelin::engine
