// Console control routines. Linux has no console events and a library must not
// take over the process's signals, so nothing here installs a signal handler:
// events come only from quorvelin_raise_console_event.
#include <signal.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/error_tables.h"
#include "platform/fork_child.h"
#include "platform/mutex.h"
#include "platform/never_destroyed.h"
#include "platform/test_hooks.h"
#include "platform/win32.h"

namespace quorvelin::platform {
namespace {

class ConsoleRoutines {
public:
    bool add(PHANDLER_ROUTINE routine) {
        std::lock_guard lock(mutex_);
        try {
            routines_.push_back(routine);
        } catch (const std::bad_alloc &) {
            return false;
        }
        return true;
    }

    // The most recent registration of routine goes, as on Windows.
    bool remove(PHANDLER_ROUTINE routine) {
        std::lock_guard lock(mutex_);
        const auto found = std::find(routines_.rbegin(), routines_.rend(), routine);
        if (found == routines_.rend())
            return false;
        routines_.erase(std::next(found).base());
        return true;
    }

    void set_ignore_ctrl_c(bool ignore) {
        std::lock_guard lock(mutex_);
        ignore_ctrl_c_ = ignore;
    }

    // Newest first. Empty when Ctrl+C is ignored and the event is Ctrl+C.
    std::vector<PHANDLER_ROUTINE> recipients(DWORD ctrl_type) {
        std::lock_guard lock(mutex_);
        if (ctrl_type == CTRL_C_EVENT && ignore_ctrl_c_)
            return {};
        return {routines_.rbegin(), routines_.rend()};
    }

    void renew_lock_in_child() { std::construct_at(&mutex_); }

private:
    Mutex mutex_;
    std::vector<PHANDLER_ROUTINE> routines_ GUARDED_BY(mutex_);  // oldest first
    bool ignore_ctrl_c_ GUARDED_BY(mutex_) = false;  // SetConsoleCtrlHandler(NULL, TRUE)
};

// A routine may be registered or an event raised during exit.
ConsoleRoutines &console_routines() {
    watch_forks();
    return never_destroyed<ConsoleRoutines>();
}

BOOL deliver(const std::vector<PHANDLER_ROUTINE> &routines, DWORD ctrl_type) {
    for (PHANDLER_ROUTINE routine : routines) {
        if (routine(ctrl_type))
            return TRUE;
    }
    return FALSE;
}

}  // namespace

void renew_console_routines_in_child() {
    console_routines().renew_lock_in_child();
}

}  // namespace quorvelin::platform

using namespace quorvelin::platform;

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add) {
    if (routine == nullptr) {
        console_routines().set_ignore_ctrl_c(add != FALSE);
        return TRUE;
    }
    if (add)
        return console_routines().add(routine) ? TRUE : fail_with(ERROR_NOT_ENOUGH_MEMORY);
    return console_routines().remove(routine) ? TRUE : fail_with(ERROR_INVALID_PARAMETER);
}

QUORVELIN_TEST_HOOK BOOL quorvelin_raise_console_event(DWORD ctrl_type) {
    std::vector<PHANDLER_ROUTINE> routines;
    try {
        routines = console_routines().recipients(ctrl_type);
    } catch (const std::bad_alloc &) {
        return fail_with(ERROR_NOT_ENOUGH_MEMORY);
    }
    BOOL handled = FALSE;
    // The routines run on a thread of their own, as Windows runs them; it takes
    // no signals, which belong to the process's own threads.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread delivery;
    try {
        delivery = std::thread([&] { handled = deliver(routines, ctrl_type); });
    } catch (const std::exception &) {  // no thread could start, or no memory for one
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (delivery.joinable())
        delivery.join();
    return handled;
}
