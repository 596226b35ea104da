// Ports an event loop watches: their eventfd tells when packets wait.
#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include "platform/waking_port.h"
#include "test_platform_support.h"

using namespace platform_test;

namespace {

bool readable(int descriptor) {
    pollfd watched{descriptor, POLLIN, 0};
    return poll(&watched, 1, 0) == 1;
}

ULONG take(HANDLE port, OVERLAPPED_ENTRY *entries, ULONG count) {
    ULONG removed = 0;
    GetQueuedCompletionStatusEx(port, entries, count, &removed, 0, FALSE);
    return removed;
}

TEST(PlatformWakingPorts, TheEventfdFollowsWhetherPacketsWait) {
    Handle port(quorvelin::platform::create_waking_port());
    ASSERT_TRUE(port.valid());
    const int wake = quorvelin::platform::port_wake_descriptor(port.get());
    ASSERT_GE(wake, 0);
    EXPECT_FALSE(readable(wake));

    OVERLAPPED marks[5]{};
    for (ULONG_PTR i = 0; i < 5; ++i)
        ASSERT_TRUE(PostQueuedCompletionStatus(port.get(), 0, i + 1, &marks[i]));
    EXPECT_TRUE(readable(wake));

    // A capped take leaves packets behind: the watcher is called back for them.
    OVERLAPPED_ENTRY entries[8];
    EXPECT_EQ(take(port.get(), entries, 3), 3u);
    EXPECT_TRUE(readable(wake));
    EXPECT_EQ(take(port.get(), entries, 8), 2u);
    EXPECT_EQ(entries[1].lpCompletionKey, 5u);
    EXPECT_FALSE(readable(wake));

    // Empty again: the next packet signals again.
    ASSERT_TRUE(PostQueuedCompletionStatus(port.get(), 0, 9, &marks[0]));
    EXPECT_TRUE(readable(wake));
}

TEST(PlatformWakingPorts, NoPacketIsLeftUnsignalledUnderConcurrentPosting) {
    // Whatever the interleaving of posts and takes, a watcher that sleeps only
    // while the eventfd is unreadable sees every packet.
    Handle port(quorvelin::platform::create_waking_port());
    ASSERT_TRUE(port.valid());
    const int wake = quorvelin::platform::port_wake_descriptor(port.get());
    constexpr ULONG_PTR total = 200000;
    std::thread poster([&] {
        for (ULONG_PTR i = 0; i < total; ++i)
            PostQueuedCompletionStatus(port.get(), 0, i + 1, nullptr);
    });
    ULONG_PTR seen = 0;
    OVERLAPPED_ENTRY entries[64];
    while (seen < total) {
        pollfd watched{wake, POLLIN, 0};
        ASSERT_EQ(poll(&watched, 1, 60000), 1) << "packets wait but the eventfd is silent";
        seen += take(port.get(), entries, 64);
    }
    poster.join();
    EXPECT_FALSE(readable(wake));
}

TEST(PlatformWakingPorts, OtherHandlesHaveNoWakeDescriptor) {
    Handle port(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0));
    EXPECT_EQ(quorvelin::platform::port_wake_descriptor(port.get()), -1);
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});
    EXPECT_EQ(quorvelin::platform::port_wake_descriptor(nullptr), -1);
}

}  // namespace
