// A loop's port with an io_uring ring: what its thread issues goes to the ring
// and comes back as packets of the port; other threads use the pool.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/ring_attachment.h"
#include "platform/test_hooks.h"
#include "platform/waking_port.h"
#include "test_platform_support.h"

using namespace platform_test;
namespace platform = quorvelin::platform;

namespace {

constexpr unsigned both = 3, miss = 6;
const std::string text = "abcdefghijklmnopqrstuvwxyz";

int open_descriptors() {
    int count = 0;
    DIR *folder = opendir("/proc/self/fd");
    while (readdir(folder) != nullptr)
        ++count;
    closedir(folder);
    return count;
}

// A tmpfs of `size` bytes mounted on a new folder, unmounted at the end.
class SmallDevice {
public:
    SmallDevice(const std::string &folder, const std::string &size) : folder_(folder) {
        ::mkdir(folder_.c_str(), 0700);
        mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }
    ~SmallDevice() {
        if (mounted_)
            ::umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallDevice(const SmallDevice &) = delete;
    SmallDevice &operator=(const SmallDevice &) = delete;

    bool mounted() const { return mounted_; }
    std::string file(const std::string &name) const { return folder_ + "/" + name; }

private:
    std::string folder_;
    bool mounted_ = false;
};

class PlatformPortRings : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string refusal = platform::ring_refusal();
        if (!refusal.empty())
            GTEST_SKIP() << refusal;
        write_file(path, text);
        const auto id = identity(path);
        // Every request takes the asynchronous way, as a cache miss would.
        ASSERT_EQ(quorvelin_fault_arm(id.first, id.second, both, miss, 0, 1u << 30), 0);
    }
    void TearDown() override { quorvelin_fault_clear(); }

    // A waking port with a ring owned by the calling thread, and the file on it.
    void attach(Handle &port, Handle &file) {
        port = Handle(platform::create_waking_port());
        ASSERT_TRUE(port.valid());
        ASSERT_EQ(platform::attach_ring(port.get(), platform::RingSettings{}), "");
        file = open_file(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
        ASSERT_NE(CreateIoCompletionPort(file.get(), port.get(), 7, 0), nullptr);
    }

    TempDir dir;
    std::string path = dir.path() + "/ring.bin";
};

TEST_F(PlatformPortRings, ReadsAndWritesOfTheOwnerThreadComeBackAsPackets) {
    Handle port, file;
    attach(port, file);
    char written[] = "XYZ";
    OVERLAPPED write_at = at_offset(3);
    EXPECT_FALSE(WriteFile(file.get(), written, 3, nullptr, &write_at));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_IO_PENDING});
    auto entries = collect(port.get(), 1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].dwNumberOfBytesTransferred, 3u);

    char buffer[64] = {};
    OVERLAPPED whole = at_offset(0), past_end = at_offset(100), tail = at_offset(20);
    EXPECT_FALSE(ReadFile(file.get(), buffer, 26, nullptr, &whole));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_IO_PENDING});
    char beyond[8], short_buffer[16];
    ReadFile(file.get(), beyond, 8, nullptr, &past_end);
    ReadFile(file.get(), short_buffer, 16, nullptr, &tail);
    entries = collect(port.get(), 3);
    ASSERT_EQ(entries.size(), 3u);
    for (const OVERLAPPED_ENTRY &entry : entries) {
        if (entry.lpOverlapped == &whole) {
            EXPECT_EQ(entry_errno(entry), 0);
            EXPECT_EQ(std::string(buffer, 26), "abcXYZghijklmnopqrstuvwxyz");
        } else if (entry.lpOverlapped == &past_end) {
            EXPECT_EQ(entry_errno(entry), quorvelin::platform::end_of_file_status);
        } else {
            EXPECT_EQ(entry.dwNumberOfBytesTransferred, 6u);  // met the end part-way
            EXPECT_EQ(std::string(short_buffer, 6), "uvwxyz");
        }
    }
}

TEST_F(PlatformPortRings, AWriteThatFillsTheDeviceReportsWhatLandedBeforeItFailed) {
    SmallDevice device(dir.path() + "/small", "16k");
    if (!device.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string full = device.file("full.bin");
    write_file(full, "");
    Handle port, file;
    attach(port, file);
    Handle writable = open_file(full, GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_NE(CreateIoCompletionPort(writable.get(), port.get(), 8, 0), nullptr);
    // A read in flight keeps the ring busy, so the write goes to the ring too.
    char buffer[4];
    OVERLAPPED read_at = at_offset(0), write_at = at_offset(0);
    ReadFile(file.get(), buffer, 4, nullptr, &read_at);
    const std::string data(64 * 1024, 'w');
    EXPECT_FALSE(WriteFile(writable.get(), data.data(), static_cast<DWORD>(data.size()), nullptr,
                           &write_at));
    const auto entries = collect(port.get(), 2);
    ASSERT_EQ(entries.size(), 2u);
    for (const OVERLAPPED_ENTRY &entry : entries) {
        if (entry.lpOverlapped != &write_at)
            continue;
        struct stat landed {};
        ASSERT_EQ(::stat(full.c_str(), &landed), 0);
        EXPECT_EQ(entry_errno(entry), ENOSPC);
        EXPECT_GT(landed.st_size, 0);
        EXPECT_EQ(entry.dwNumberOfBytesTransferred, static_cast<DWORD>(landed.st_size));
    }
}

TEST_F(PlatformPortRings, OtherThreadsGoToThePool) {
    Handle port, file;
    attach(port, file);
    char buffer[4] = {};
    std::thread other([&] {
        OVERLAPPED overlapped = at_offset(10);
        ReadFile(file.get(), buffer, 4, nullptr, &overlapped);
        // Only the owner submits on the ring: this thread's request goes to the pool.
        const auto entries = collect(port.get(), 1);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].dwNumberOfBytesTransferred, 4u);
    });
    other.join();
    EXPECT_EQ(std::string(buffer, 4), "klmn");
}

TEST_F(PlatformPortRings, AThreadThatEndsFinishesItsRingsRequestsFirst) {
    Handle port(platform::create_waking_port());
    Handle file = open_file(path, GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(CreateIoCompletionPort(file.get(), port.get(), 7, 0), nullptr);
    constexpr int count = 64;
    std::vector<OVERLAPPED> overlapped(count);
    std::vector<char> buffers(count);
    std::thread owner([&] {
        ASSERT_EQ(platform::attach_ring(port.get(), platform::RingSettings{}), "");
        for (int i = 0; i < count; ++i) {
            overlapped[i] = at_offset(i % 26);
            ReadFile(file.get(), &buffers[i], 1, nullptr, &overlapped[i]);
        }
    });
    owner.join();  // the thread never reaped: its end waits for the ring
    const auto entries = collect(port.get(), count);
    ASSERT_EQ(entries.size(), std::size_t{count});
    for (const OVERLAPPED_ENTRY &entry : entries)
        EXPECT_EQ(entry_errno(entry), 0) << "a request was cancelled by its thread's end";
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(buffers[i], text[i % 26]);
}

TEST_F(PlatformPortRings, AnIdleRingGoesWithItsPort) {
    const int before = open_descriptors();
    {
        Handle port, file;
        attach(port, file);
        char buffer[2];
        OVERLAPPED overlapped = at_offset(0);
        ReadFile(file.get(), buffer, 2, nullptr, &overlapped);
        ASSERT_EQ(collect(port.get(), 1).size(), 1u);
        EXPECT_EQ(open_descriptors(), before + 3);  // eventfd, ring, file
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(PlatformPortRings, AnotherThreadTakesWhatTheOwnersRingCompleted) {
    // The owner's loop no longer runs: whoever takes the port's packets takes
    // the ring's completions with them, while the owner thread lives on.
    Handle port, file;
    attach(port, file);
    constexpr int count = 32;
    std::vector<OVERLAPPED> overlapped(count);
    std::vector<char> buffers(count);
    for (int i = 0; i < count; ++i) {
        overlapped[i] = at_offset(i % 26);
        ReadFile(file.get(), &buffers[i], 1, nullptr, &overlapped[i]);
    }
    std::vector<OVERLAPPED_ENTRY> entries;
    std::thread other([&] { entries = collect(port.get(), count); });
    other.join();
    ASSERT_EQ(entries.size(), std::size_t{count});
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(buffers[i], text[i % 26]);
}

TEST_F(PlatformPortRings, ARingLeftBusyByItsPortIsClosedByAnotherThreadOnceIdle) {
    const int before = open_descriptors();
    constexpr int count = 32;
    std::vector<OVERLAPPED> overlapped(count);
    std::vector<char> buffers(count);
    {
        Handle port, file;
        attach(port, file);
        for (int i = 0; i < count; ++i) {
            overlapped[i] = at_offset(i % 26);
            ReadFile(file.get(), &buffers[i], 1, nullptr, &overlapped[i]);
        }
    }  // the port closes with the reads in flight: its ring stays for them
    std::thread other([] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (platform::close_rings_of_closed_ports() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    other.join();
    EXPECT_EQ(open_descriptors(), before);  // the ring, the eventfd and the file
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(buffers[i], text[i % 26]);
}

TEST_F(PlatformPortRings, APortOutlivingItsRingsThreadTakesANewRingFromTheNextThread) {
    // A loop's port lives as long as the loop, which may next run on another
    // thread: the ring of the thread that ended went with it, and a new one is
    // made for the thread that attaches now. Only rings made are counted.
    const std::uint64_t made = platform::rings_created();
    const int before = open_descriptors();
    {
        Handle port(platform::create_waking_port());
        std::thread([&] { EXPECT_EQ(platform::attach_ring(port.get(), {}), ""); }).join();
        EXPECT_EQ(open_descriptors(), before + 1);  // the eventfd alone
        ASSERT_EQ(platform::attach_ring(port.get(), {}), "");
        EXPECT_EQ(platform::attach_ring(port.get(), {}), "the port has a ring already");
        EXPECT_EQ(open_descriptors(), before + 2);
        Handle file = open_file(path, GENERIC_READ, OPEN_EXISTING);
        ASSERT_NE(CreateIoCompletionPort(file.get(), port.get(), 7, 0), nullptr);
        char buffer[3];
        OVERLAPPED overlapped = at_offset(2);
        ReadFile(file.get(), buffer, 3, nullptr, &overlapped);
        ASSERT_EQ(collect(port.get(), 1).size(), 1u);
        EXPECT_EQ(std::string(buffer, 3), "cde");
    }
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(platform::rings_created(), made + 2);
}

TEST_F(PlatformPortRings, TheSwitchAndTheWrongPortsAreRefused) {
    Handle plain(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0));
    EXPECT_EQ(platform::attach_ring(plain.get(), {}), "not a waking port");
    Handle port(platform::create_waking_port());
    ASSERT_EQ(platform::attach_ring(port.get(), {}), "");
    EXPECT_EQ(platform::attach_ring(port.get(), {}), "the port has a ring already");
    setenv("QUORVELIN_BACKEND", "thread_pool", 1);
    Handle other(platform::create_waking_port());
    EXPECT_EQ(platform::attach_ring(other.get(), {}), "QUORVELIN_BACKEND is thread_pool");
    unsetenv("QUORVELIN_BACKEND");
}

}  // namespace
