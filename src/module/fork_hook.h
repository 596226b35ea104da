// A child made by os.fork (or by multiprocessing's fork start method) has none
// of the engine's threads. The hook, registered with os.register_at_fork at
// import, gives it a working engine of its own.
#pragma once

namespace quorvelin::module {

// Registers the hook once per process. Requires the interpreter lock; throws
// nanobind::python_error when the registration fails.
void register_fork_hook();

}  // namespace quorvelin::module
