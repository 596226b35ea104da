#include "engine/session_table.h"

namespace quorvelin::engine {

namespace {

class ExclusiveLock {
public:
    explicit ExclusiveLock(SRWLOCK &lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
    ~ExclusiveLock() { ReleaseSRWLockExclusive(&lock_); }
    ExclusiveLock(const ExclusiveLock &) = delete;
    ExclusiveLock &operator=(const ExclusiveLock &) = delete;

private:
    SRWLOCK &lock_;
};

class SharedLock {
public:
    explicit SharedLock(SRWLOCK &lock) : lock_(lock) { AcquireSRWLockShared(&lock_); }
    ~SharedLock() { ReleaseSRWLockShared(&lock_); }
    SharedLock(const SharedLock &) = delete;
    SharedLock &operator=(const SharedLock &) = delete;

private:
    SRWLOCK &lock_;
};

}  // namespace

void SessionTable::set_accepting(bool accepting) {
    ExclusiveLock lock(lock_);
    accepting_ = accepting;
}

std::shared_ptr<Session> SessionTable::find(std::uint64_t id) {
    SharedLock lock(lock_);
    const auto found = sessions_.find(id);
    return found == sessions_.end() ? nullptr : found->second;
}

std::shared_ptr<Session> SessionTable::remove(std::uint64_t id) {
    std::shared_ptr<Session> removed;
    ExclusiveLock lock(lock_);
    const auto found = sessions_.find(id);
    if (found != sessions_.end()) {
        removed = std::move(found->second);
        sessions_.erase(found);
    }
    return removed;
}

SessionList SessionTable::snapshot() {
    SessionList sessions;
    SharedLock lock(lock_);
    sessions.reserve(sessions_.size());
    for (const auto &entry : sessions_) {
        sessions.push_back(entry.second);
    }
    return sessions;
}

void SessionTable::remove_all(const SessionList &sessions) {
    ExclusiveLock lock(lock_);
    for (const auto &session : sessions) {
        sessions_.erase(session->id);
    }
}

SessionList SessionTable::take_all() {
    std::unordered_map<std::uint64_t, std::shared_ptr<Session>> taken;
    {
        ExclusiveLock lock(lock_);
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
