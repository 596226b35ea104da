// A child made by fork while the parent's pool holds requests: the child has a
// pool, a fault table and locks of its own, and the parent's requests finish in
// the parent only.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/test_hooks.h"
#include "test_platform_support.h"

using namespace platform_test;

namespace {

constexpr unsigned reads = 1, stall = 4, hang = 5;

struct PortedRead {
    Handle file;
    Handle port;
    char data[4] = {};
    OVERLAPPED overlapped = at_offset(0);

    explicit PortedRead(const std::string &path)
        : file(open_file(path, GENERIC_READ, OPEN_EXISTING)),
          port(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0)) {
        if (!file.valid() || CreateIoCompletionPort(file.get(), port.get(), 1, 0) == nullptr)
            throw std::runtime_error("cannot open and associate " + path);
    }

    bool issue_with(unsigned fault, const std::string &path) {
        const auto id = identity(path);
        return quorvelin_fault_arm(id.first, id.second, reads, fault, 0, 1) == 0 &&
               !ReadFile(file.get(), data, 4, nullptr, &overlapped) && GetLastError() == ERROR_IO_PENDING;
    }

    bool completed() { return collect(port.get(), 1).size() == 1 && std::memcmp(data, "0123", 4) == 0; }
};

// The child's checks, as its exit code: 0 when all hold.
int child_run(const std::string &path) {
    // The parent's hung request, and the pool thread it holds, did not come along.
    if (quorvelin_fault_held() != 0)
        return 1;
    // Releasing must not wait for the parent's waiter, which does not exist here.
    quorvelin_fault_release();
    PortedRead mine(path);
    if (!mine.issue_with(stall, path) || !eventually([] { return quorvelin_fault_held() == 1; }))
        return 2;
    quorvelin_fault_release();
    return mine.completed() ? 0 : 3;
}

TEST(PlatformFork, AChildGetsAPoolAndFaultTableOfItsOwn) {
    TempDir dir;
    const std::string path = dir.file("f");
    write_file(path, "0123456789");
    PortedRead parents(path);
    ASSERT_TRUE(parents.issue_with(hang, path));
    ASSERT_TRUE(eventually([] { return quorvelin_fault_held() == 1; }));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(child_run(path));
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended) << "the child hung";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    EXPECT_EQ(quorvelin_fault_held(), 1u);
    quorvelin_fault_release();
    EXPECT_TRUE(parents.completed());
    quorvelin_fault_clear();
}

}  // namespace
