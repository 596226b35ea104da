// IocpManager in a child made by fork. The child has only the thread that
// forked: the parent's workers, and every lock that they or other threads held
// at that moment, are copies without owners. So the child gets an engine of its
// own, and the parent's copy is left as it was: its std::thread objects name
// threads of the parent (never joined or detached here), its ports, handles and
// requests belong to the parent's I/O, and its sessions and loop states keep
// their Python references (dropping one could run a finalizer of a parent's loop).
#include "engine/iocp_manager.h"

namespace quorvelin::engine {

void IocpManager::restart_in_fork_child() {
    IocpManager &parent = instance();
    parent.loop_states_.forsake();
    auto *child = new IocpManager();
    // Ids go on from the parent's, so an inherited file's id never names a
    // session of the child.
    const std::uint64_t next_id = parent.next_session_id_.load();
    child->next_session_id_.store(next_id);
    child->first_own_session_id_ = next_id;
    child->interrupted_.store(parent.interrupted());
    // A parent whose engine had stopped for good leaves the child's stopped too.
    const bool serving = parent.running() && !parent.ended_.load();
    child->ended_.store(!serving);
    current().store(child, std::memory_order_release);
    if (serving) {
        child->start();
    }
}

}  // namespace quorvelin::engine
