// A child made by fork has only the thread that forked: the pool's threads are
// gone, and a lock another thread held at that moment stays held for good. The
// layer's handler gives the child a fresh backend and new locks for its
// process-wide tables; it never unlocks a copy, whose owner does not exist.
#pragma once

namespace quorvelin::platform {

// Registers the handler once per process. False when it could not be
// registered (no memory); a later call tries again.
bool watch_forks();

// The handler's parts, each in the file that owns what it renews.
void renew_backend_in_child();
void renew_fault_table_in_child();
void renew_console_routines_in_child();
void renew_lent_handles_in_child();
// Every inherited ring is forgotten, never touched: the parent still uses it.
void renew_rings_in_child();

}  // namespace quorvelin::platform
