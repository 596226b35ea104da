// Completion ports: association, posting, batch removal, time-outs, closing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "test_platform_support.h"

using namespace platform_test;

namespace {

// Drives completion ports through their Win32 calls and checks the packets, return values and last
// errors that come back. Packets enter a port by posting or by a read on an associated file, and
// leave through GetQueuedCompletionStatusEx, called directly or by collect. No state is shared
// between tests. The Handle returned here closes its port at the end of the scope, so a thread
// that uses the port must be joined before then.
Handle new_port() {
    return Handle(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0));
}

TEST(PlatformPorts, PostedPacketsComeOutInBatchesInOrder) {
    Handle port = new_port();
    ASSERT_TRUE(port.valid());
    // Only the addresses matter: no request is started on these, they just let each packet be told
    // from the others.
    OVERLAPPED marks[300]{};
    for (ULONG_PTR i = 0; i < 300; ++i)
        ASSERT_TRUE(PostQueuedCompletionStatus(port.get(), DWORD(i * 2), i + 1, &marks[i]));
    OVERLAPPED_ENTRY entries[128];
    ULONG removed = 0;
    std::size_t seen = 0;
    // 300 packets drained 128 at a time: two full batches, then the 44 left over, which are
    // returned without waiting for a full array.
    const ULONG batches[] = {128, 128, 44};
    for (ULONG expected : batches) {
        ASSERT_TRUE(GetQueuedCompletionStatusEx(port.get(), entries, 128, &removed, 0, FALSE));
        ASSERT_EQ(removed, expected);
        // seen runs on across batches: the first entry of the second batch has seen == 128, so its
        // key is 129, its byte count 256 and its mark marks[128].
        for (ULONG k = 0; k < removed; ++k, ++seen) {
            EXPECT_EQ(entries[k].lpCompletionKey, seen + 1);
            EXPECT_EQ(entries[k].lpOverlapped, &marks[seen]);
            EXPECT_EQ(entries[k].dwNumberOfBytesTransferred, seen * 2);
            EXPECT_EQ(entry_errno(entries[k]), 0);
        }
    }
    EXPECT_TRUE(port_is_empty(port.get()));
}

TEST(PlatformPorts, WakeUpPacketsCarryNoKeyAndNoOverlapped) {
    Handle port = new_port();
    ASSERT_TRUE(PostQueuedCompletionStatus(port.get(), 0, 0, nullptr));
    const auto entries = collect(port.get(), 1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].lpCompletionKey, 0u);
    EXPECT_EQ(entries[0].lpOverlapped, nullptr);
}

TEST(PlatformPorts, TimeOutReportsWaitTimeout) {
    Handle port = new_port();
    // 0 only polls, while 1 and 20 really wait; all three must end in the same way.
    const DWORD waits[] = {0, 1, 20};
    for (DWORD wait : waits) {
        OVERLAPPED_ENTRY entry{};
        // Starts at a wrong value, so the check below proves that a time-out writes zero to it.
        ULONG removed = 99;
        EXPECT_FALSE(GetQueuedCompletionStatusEx(port.get(), &entry, 1, &removed, wait, FALSE));
        EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
        EXPECT_EQ(removed, 0u);
    }
}

TEST(PlatformPorts, AnInfiniteWaitEndsWithAPacketFromAnotherThread) {
    Handle port = new_port();
    std::thread poster([&] {
        // The pause makes it likely that the main thread already waits. If the post comes first,
        // the packet stays queued and the wait still returns.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        PostQueuedCompletionStatus(port.get(), 7, 3, nullptr);
    });
    OVERLAPPED_ENTRY entry{};
    ULONG removed = 0;
    // EXPECT rather than ASSERT: an early return would destroy the thread while joinable, which
    // ends the process.
    EXPECT_TRUE(GetQueuedCompletionStatusEx(port.get(), &entry, 1, &removed, INFINITE, FALSE));
    EXPECT_EQ(entry.lpCompletionKey, 3u);
    poster.join();
}

TEST(PlatformPorts, EveryWaiterIsWokenWhenPacketsArriveTogether) {
    Handle port = new_port();
    std::vector<std::thread> waiters;
    std::atomic<int> received{0};
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            OVERLAPPED_ENTRY entry{};
            ULONG removed = 0;
            // Room for one entry means that a waiter can take only one packet, so a total of 4
            // needs all four to be woken. The limit of 60 seconds turns a lost wake-up into a low
            // count instead of a hang.
            if (GetQueuedCompletionStatusEx(port.get(), &entry, 1, &removed, 60000, FALSE))
                received += int(removed);
        });
    }
    for (int i = 0; i < 4; ++i)
        PostQueuedCompletionStatus(port.get(), 0, 1, nullptr);
    for (auto &t : waiters)
        t.join();
    EXPECT_EQ(received.load(), 4);
}

TEST(PlatformPorts, ClosingAPortEndsAWaitOnIt) {
    // A bare HANDLE, because the test closes the port itself and a Handle would close it a second
    // time.
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    std::atomic<bool> waiting{false};
    BOOL result = TRUE;
    DWORD error = 0;
    std::thread waiter([&] {
        OVERLAPPED_ENTRY entry{};
        ULONG removed = 0;
        waiting = true;
        result = GetQueuedCompletionStatusEx(port, &entry, 1, &removed, INFINITE, FALSE);
        // The last error belongs to the thread that made the call, so it is read here and handed
        // over.
        error = GetLastError();
    });
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // most likely inside the wait by now; either way the wait must end
    ASSERT_TRUE(CloseHandle(port));
    // The join orders the waiter's writes to result and error, which are not atomic, before the
    // reads below.
    waiter.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(error, ERROR_ABANDONED_WAIT_0);
}

TEST(PlatformPorts, BadArgumentsAreRefused) {
    Handle port = new_port();
    OVERLAPPED_ENTRY entry{};
    ULONG removed = 0;
    // Each call in this test has one bad argument and is otherwise valid, so the error can be
    // traced to it.
    EXPECT_FALSE(GetQueuedCompletionStatusEx(port.get(), &entry, 0, &removed, 0, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(GetQueuedCompletionStatusEx(port.get(), nullptr, 1, &removed, 0, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(GetQueuedCompletionStatusEx(nullptr, &entry, 1, &removed, 0, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // With no file there is nothing to associate with the existing port, and a new port is asked
    // for with a null port instead.
    EXPECT_EQ(CreateIoCompletionPort(INVALID_HANDLE_VALUE, port.get(), 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(PlatformPorts, AFileIsAssociatedOnceAndAFileIsNotAPort) {
    TempDir dir;
    Handle port = new_port();
    Handle file = open_file(dir.file("f"), GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    // Success returns the port that was passed in, not a new handle, so the result needs no
    // closing of its own.
    EXPECT_EQ(CreateIoCompletionPort(file.get(), port.get(), 5, 0), port.get());
    // The first association is final: neither the same port with a new key nor, below, another
    // port is accepted.
    EXPECT_EQ(CreateIoCompletionPort(file.get(), port.get(), 6, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    Handle other = new_port();
    EXPECT_EQ(CreateIoCompletionPort(file.get(), other.get(), 6, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // A fresh file without an association, so the refusal can only come from the file handle given
    // in place of a port.
    Handle second = open_file(dir.file("g"), GENERIC_READ, CREATE_NEW);
    EXPECT_EQ(CreateIoCompletionPort(second.get(), file.get(), 6, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(PostQueuedCompletionStatus(file.get(), 0, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(PlatformPorts, AssociatingWithNoPortMakesOne) {
    TempDir dir;
    write_file(dir.file("f"), "abc");
    Handle file = open_file(dir.file("f"), GENERIC_READ, OPEN_EXISTING);
    Handle port(CreateIoCompletionPort(file.get(), nullptr, 9, 0));
    ASSERT_TRUE(port.valid());
    char buffer[3];
    OVERLAPPED overlapped = at_offset(0);
    // The read succeeds at once and still queues a packet, as this file has not been set to skip
    // the port on success.
    EXPECT_TRUE(ReadFile(file.get(), buffer, 3, nullptr, &overlapped));
    const auto entries = collect(port.get(), 1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].lpCompletionKey, 9u);
}

TEST(PlatformPorts, ALentDescriptorCannotReportToAPort) {
    TempDir dir;
    write_file(dir.file("f"), "abc");
    // The descriptor stays the test's own: _get_osfhandle only lends it as a handle, so it is
    // closed with close and not wrapped in a Handle.
    const int fd = ::open(dir.file("f").c_str(), O_RDONLY | O_CLOEXEC);
    Handle port = new_port();
    EXPECT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), port.get(), 1,
                                     0),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    ::close(fd);
}

TEST(PlatformPorts, NotificationModesAreKept) {
    TempDir dir;
    Handle file = open_file(dir.file("f"), GENERIC_READ, CREATE_NEW);
    EXPECT_TRUE(SetFileCompletionNotificationModes(file.get(), FILE_SKIP_SET_EVENT_ON_HANDLE));
    EXPECT_TRUE(
        SetFileCompletionNotificationModes(file.get(), FILE_SKIP_COMPLETION_PORT_ON_SUCCESS));
    // A value outside the two flags above is refused rather than ignored.
    EXPECT_FALSE(SetFileCompletionNotificationModes(file.get(), 0x4));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
