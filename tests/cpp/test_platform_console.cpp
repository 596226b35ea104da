// Console control routines and the hook that raises events.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "platform/test_hooks.h"
#include "platform/win32.h"

namespace {

// Registers console control routines with SetConsoleCtrlHandler, raises events through the hook,
// and checks which routines ran, in what order and on which thread. Routines append to one shared
// list under a mutex; the tests read it without the lock, so they do so only after the raise has
// returned. Registrations outlive a test, so the fixture removes those made through add() and
// empties the list before the next test.
struct Call {
    int routine;
    DWORD type;
    std::thread::id thread;
};

std::mutex calls_mutex;
std::vector<Call> calls;

// Each pair of arguments gives a separate function with its own address, so a plain function
// pointer can be told apart by Id in the list.
template <int Id, BOOL Result>
BOOL routine(DWORD type) {
    std::lock_guard lock(calls_mutex);
    calls.push_back({Id, type, std::this_thread::get_id()});
    return Result;
}

class PlatformConsole : public ::testing::Test {
protected:
    void SetUp() override { calls.clear(); }
    void TearDown() override {
        for (PHANDLER_ROUTINE r : registered_)
            SetConsoleCtrlHandler(r, FALSE);
    }
    void add(PHANDLER_ROUTINE r) {
        // A failed assertion returns from add() only, so a routine that was not registered is
        // never queued for removal.
        ASSERT_TRUE(SetConsoleCtrlHandler(r, TRUE));
        registered_.push_back(r);
    }
    std::vector<int> order() const {
        std::vector<int> ids;
        for (const Call &c : calls)
            ids.push_back(c.routine);
        return ids;
    }

private:
    std::vector<PHANDLER_ROUTINE> registered_;
};

TEST_F(PlatformConsole, NewestRoutineFirstStoppingAtTheFirstThatHandles) {
    add(routine<1, TRUE>);
    add(routine<2, FALSE>);
    const struct {
        DWORD type;
    } cases[] = {{CTRL_C_EVENT}, {CTRL_BREAK_EVENT}, {CTRL_CLOSE_EVENT}, {CTRL_LOGOFF_EVENT},
                 {CTRL_SHUTDOWN_EVENT}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        // Without this the second pass would see {2, 1, 2, 1}.
        calls.clear();
        EXPECT_TRUE(quorvelin_raise_console_event(c.type));
        // Routine 2 was added last, so it runs first; its FALSE passes the event on to 1, whose
        // TRUE ends the chain.
        ASSERT_EQ(order(), (std::vector<int>{2, 1}));
        EXPECT_EQ(calls[0].type, c.type);
        EXPECT_EQ(calls[1].type, c.type);
    }
    add(routine<3, TRUE>);
    calls.clear();
    EXPECT_TRUE(quorvelin_raise_console_event(CTRL_CLOSE_EVENT));
    EXPECT_EQ(order(), (std::vector<int>{3}));
}

TEST_F(PlatformConsole, RoutinesRunOnANewThread) {
    add(routine<1, FALSE>);
    EXPECT_FALSE(quorvelin_raise_console_event(CTRL_C_EVENT));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].thread, std::this_thread::get_id());
}

TEST_F(PlatformConsole, RemovedRoutinesAreNotCalled) {
    add(routine<1, FALSE>);
    // Registered without add(), because the test removes it itself and TearDown would try again.
    ASSERT_TRUE(SetConsoleCtrlHandler(routine<2, TRUE>, TRUE));
    ASSERT_TRUE(SetConsoleCtrlHandler(routine<2, TRUE>, FALSE));
    EXPECT_FALSE(SetConsoleCtrlHandler(routine<2, TRUE>, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(quorvelin_raise_console_event(CTRL_BREAK_EVENT));
    EXPECT_EQ(order(), (std::vector<int>{1}));
}

TEST_F(PlatformConsole, IgnoringCtrlCLeavesOtherEventsAlone) {
    add(routine<1, TRUE>);
    ASSERT_TRUE(SetConsoleCtrlHandler(nullptr, TRUE));
    EXPECT_FALSE(quorvelin_raise_console_event(CTRL_C_EVENT));
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(quorvelin_raise_console_event(CTRL_BREAK_EVENT));
    // TearDown removes routines only, so the ignore state has to be undone here.
    ASSERT_TRUE(SetConsoleCtrlHandler(nullptr, FALSE));
    EXPECT_TRUE(quorvelin_raise_console_event(CTRL_C_EVENT));
    EXPECT_EQ(order(), (std::vector<int>{1, 1}));
}

}  // namespace
