#include "module/fork_hook.h"

#include <nanobind/nanobind.h>

#include <cstdio>
#include <exception>

#include "config/config.h"
#include "engine/iocp_manager.h"
#include "pools/buffer_pool.h"
#include "pools/handle_pool.h"

namespace quorvelin::module {

namespace nb = nanobind;
using namespace nb::literals;

namespace {

bool fork_hook_registered = false;  // written on importing threads, under the interpreter lock

// Runs in the child, on the thread that forked, before os.fork returns there.
// Like the import, it reports a failure and lets the program go on: the child
// then refuses to open files ("I/O engine is not running").
void restart_in_child() {
    config::Config::instance().renew_lock_in_fork_child();
    pools::HandlePool::instance().renew_lock_in_fork_child();
    pools::BufferPool::instance().renew_lock_in_fork_child();
    try {
        engine::IocpManager::restart_in_fork_child();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "Warning: Failed to restart IOCP after fork: %s\n", e.what());
    }
}

}  // namespace

void register_fork_hook() {
    if (fork_hook_registered) {
        return;
    }
    nb::module_::import_("os").attr("register_at_fork")("after_in_child"_a =
                                                            nb::cpp_function(&restart_in_child));
    fork_hook_registered = true;
}

}  // namespace quorvelin::module
