// The io_uring ring: transfers and flushes with their results, the eventfd's
// signal reaching a thread blocked in poll, capacity, reaping in parts,
// cancellation, errors, io-wq limits, fork, and the availability probe.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "platform/test_hooks.h"
#include "platform/uring_ring.h"
#include "platform/uring_support.h"
#include "test_platform_support.h"

using namespace platform_test;
using quorvelin::platform::uring_unavailable_reason;
using quorvelin::platform::UringRing;
using quorvelin::platform::UringSettings;

namespace {

// Closes its descriptor when the test leaves the scope.
class Descriptor {
public:
    // A default-made object holds -1, which the destructor takes as owning nothing.
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // Leaves -1 in the source, so the descriptor is closed once, by the new owner.
    Descriptor(Descriptor &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor &operator=(Descriptor &&other) noexcept {
        // The descriptor held before goes to the source object, which closes it when destroyed.
        // For a temporary, as in Pipe's constructor, that is at the end of the statement.
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

struct Pipe {
    Descriptor read_end, write_end;
    Pipe() {
        int ends[2];
        // The members still hold -1 here, so throwing closes nothing by mistake.
        if (::pipe2(ends, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        read_end = Descriptor(ends[0]);
        write_end = Descriptor(ends[1]);
    }
};

using Results = std::map<std::uint64_t, std::int32_t>;  // user_data -> result

// The callback given to reap, with a Results as its context. emplace keeps the first result for a
// user_data, so a second report cannot overwrite it.
void record(void *context, std::uint64_t user_data, std::int32_t result) {
    auto &results = *static_cast<Results *>(context);
    // A user_data reported twice shows up as a missing count.
    results.emplace(user_data, result);
}

// Blocks in poll on the eventfd, as an event loop does; false when the
// generous limit passes first.
bool wait_for_signal(int event_fd) {
    pollfd watched{event_fd, POLLIN, 0};
    if (::poll(&watched, 1, 60000) != 1)
        return false;
    // Reading an eventfd needs an eight-byte buffer and resets its counter to zero, so the next
    // poll blocks until a new signal. One read can swallow the signals of several completions, so
    // callers must reap instead of counting signals.
    std::uint64_t signals = 0;
    return ::read(event_fd, &signals, sizeof signals) == sizeof signals;
}

// The calling thread's io-wq workers alive now (named iou-wrk-<its thread id>).
unsigned io_workers_of_this_thread() {
    // The kernel keeps 15 characters of a thread name. The prefix takes eight, which leaves room
    // for a seven-digit thread id.
    const std::string name = "iou-wrk-" + std::to_string(::gettid());
    unsigned count = 0;
    DIR *tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr)
        return 0;
    while (const dirent *task = ::readdir(tasks)) {
        std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
        std::string line;
        // A worker may exit between the listing and the open; getline then fails and the thread is
        // not counted.
        if (std::getline(comm, line) && line == name)
            ++count;
    }
    ::closedir(tasks);
    return count;
}

// The descriptor that opendir itself uses is counted too. As it is there on each call, two counts
// can be compared, but one alone is not exact.
unsigned open_descriptors() {
    unsigned count = 0;
    DIR *fds = ::opendir("/proc/self/fd");
    while (const dirent *entry = ::readdir(fds))
        count += entry->d_name[0] != '.';
    ::closedir(fds);
    return count;
}

// The kernel names a ring's mappings after io_uring in the maps file, so counting the lines with
// that text finds the rings still mapped in this process.
unsigned ring_mappings() {
    std::ifstream maps("/proc/self/maps");
    unsigned count = 0;
    for (std::string line; std::getline(maps, line);)
        count += line.find("io_uring") != std::string::npos;
    return count;
}

// Base of the tests that need a working ring. SetUp skips them when the probe gives a reason, and
// otherwise makes the eventfd that each ring signals. The ring uses that descriptor without owning
// it, so it has to be destroyed before the fixture; as a local of the test body, it is.
class Uring : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string_view reason = uring_unavailable_reason();
        if (!reason.empty())
            GTEST_SKIP() << "io_uring unavailable: " << reason;
        // Non-blocking, so the read in wait_for_signal cannot hang if the counter is already zero.
        event_fd = Descriptor(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        ASSERT_GE(event_fd.get(), 0);
    }

    // A failed creation is recorded here with its reason, but null is still returned, so callers
    // must check it before use.
    std::unique_ptr<UringRing> make_ring(const UringSettings &settings = {}) {
        std::string why;
        auto ring = UringRing::create(settings, event_fd.get(), &why);
        EXPECT_NE(ring, nullptr) << why;
        return ring;
    }

    // Reaps until `count` completions came, blocking on the eventfd between.
    Results collect(UringRing &ring, std::size_t count) {
        Results results;
        while (results.size() < count) {
            // Reaping comes before waiting because completions may already be there although their
            // signal was consumed in an earlier round. The limit keeps the call from taking more
            // than asked: with three wanted and two in hand, it is 1. If the wait times out, the
            // short result makes the caller's comparison fail.
            if (ring.reap(record, &results, unsigned(count - results.size())) == 0 &&
                !wait_for_signal(event_fd.get()))
                break;
        }
        return results;
    }

    // Reaps everything still in flight; returns what was reported.
    static Results drain(UringRing &ring) {
        Results results;
        // Counts requests in flight and not results, so it also ends when some completions, such
        // as those of cancels, are never passed to record. collect would wait for them until its
        // time limit.
        while (ring.in_flight() != 0) {
            ring.wait_for_completion();
            ring.reap(record, &results, 64);
        }
        return results;
    }

    Descriptor open_in_dir(const std::string &name, int flags) {
        return Descriptor(::open(dir.file(name).c_str(), flags | O_CLOEXEC, 0644));
    }

    TempDir dir;
    Descriptor event_fd;
};

// The parameter chooses between a kernel thread that picks up submissions (SQPOLL) and submission
// by system call. The same transfers must give the same results in both.
class UringModes : public Uring, public ::testing::WithParamInterface<bool> {};

TEST_P(UringModes, WritesFlushAndReadsComeBackWithTheirUserData) {
    const bool sqpoll = GetParam();
    auto ring = make_ring({.queue_depth = 8, .sqpoll = sqpoll});
    ASSERT_NE(ring, nullptr);
    // Catches a ring that came up in the other mode, which would leave the transfers below testing
    // the wrong thing.
    EXPECT_EQ(ring->flags_description() == "SQPOLL", sqpoll) << ring->flags_description();
    Descriptor file = open_in_dir("f", O_RDWR | O_CREAT);
    const std::string tail = "written through io_uring";
    // The later offset is queued first. Requests in one batch may finish in any order, so results
    // are matched by user_data, and the buffers must stay alive until their completions are
    // reaped.
    ASSERT_TRUE(ring->queue_write(file.get(), tail.data(), unsigned(tail.size()), 4096, 11));
    ASSERT_TRUE(ring->queue_write(file.get(), "head", 4, 0, 12));
    ASSERT_EQ(ring->submit(), 0);
    EXPECT_EQ(collect(*ring, 2), (Results{{11, int(tail.size())}, {12, 4}}));

    char head[4] = {}, back[64] = {};
    // The flush and the two reads are not ordered among themselves. The reads can rely on the data
    // only because both writes were collected before.
    ASSERT_TRUE(ring->queue_fsync(file.get(), 13));
    ASSERT_TRUE(ring->queue_read(file.get(), back, sizeof back, 4096, 14));
    ASSERT_TRUE(ring->queue_read(file.get(), head, sizeof head, 0, 15));
    ASSERT_EQ(ring->submit(), 0);
    EXPECT_EQ(collect(*ring, 3), (Results{{13, 0}, {14, int(tail.size())}, {15, 4}}));
    EXPECT_EQ(std::string(back, tail.size()), tail);
    EXPECT_EQ(std::string(head, 4), "head");
    // Four bytes of "head" and 4092 zeros from the unwritten gap make up the 4096 bytes before the
    // tail.
    EXPECT_EQ(read_file(dir.file("f")), "head" + std::string(4092, '\0') + tail);
    EXPECT_EQ(ring->in_flight(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Submission, UringModes, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "SqPoll" : "Enter"; });

TEST_F(Uring, TheEventfdIsSignalledOnlyOnceACompletionArrives) {
    write_file(dir.file("f"), "abc");
    Descriptor file = open_in_dir("f", O_RDONLY);
    auto ring = make_ring();
    ASSERT_NE(ring, nullptr);
    pollfd watched{event_fd.get(), POLLIN, 0};
    // Creating the ring and registering the eventfd must not signal it.
    EXPECT_EQ(::poll(&watched, 1, 0), 0);
    char buffer[8];
    ASSERT_TRUE(ring->queue_read(file.get(), buffer, sizeof buffer, 0, 1));
    EXPECT_EQ(::poll(&watched, 1, 0), 0);  // queued, not submitted
    ASSERT_EQ(ring->submit(), 0);
    // poll leaves the counter as it is, so collect can still use this signal if it has to wait.
    EXPECT_EQ(::poll(&watched, 1, 60000), 1);
    // The file holds three bytes, so the eight-byte read ends with 3.
    EXPECT_EQ(collect(*ring, 1), (Results{{1, 3}}));
}

// The submitting thread blocks in poll on the eventfd, as an event loop does,
// while the request finishes elsewhere: in the block layer, an io-wq thread or
// another thread's write. Finishing work the kernel leaves to the submitter
// must wake it (COOP_TASKRUN only spares it an interrupt while it runs).
struct WakeScene {
    // Holds what a request needs until it completes: its descriptor, its buffer and the thread
    // that feeds it. The test must join the threads before the scene goes, because destroying a
    // joinable std::thread ends the process.
    explicit WakeScene(const TempDir &folder) : dir(folder) {}
    const TempDir &dir;
    Pipe pipe;
    Descriptor file;  // open until the request completes
    char buffer[4096];
    std::vector<std::thread> threads;
};

struct WakeCase {
    const char *name;
    // Queues one request with user_data 1 and returns the result it must give,
    // or -1 when the case cannot be set up here.
    int (*start)(UringRing &ring, WakeScene &scene);
};

// The lambdas capture nothing, so they convert to the plain function pointer in WakeCase and take
// all their state from the scene.
const WakeCase wake_cases[] = {
    {"ReadOfAnEvictedPage",
     [](UringRing &ring, WakeScene &scene) {
         const std::string path = scene.dir.file("evicted");
         write_file(path, std::string(1 << 20, 'e'));
         scene.file = Descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
         ::fdatasync(scene.file.get());
         ::posix_fadvise(scene.file.get(), 0, 0, POSIX_FADV_DONTNEED);
         // Mapping the file does not load its pages, so mincore can tell whether the page at 512
         // KiB really left the cache. A cached page could be read without waiting and would prove
         // nothing about the wake-up.
         void *view = ::mmap(nullptr, 1 << 20, PROT_READ, MAP_SHARED, scene.file.get(), 0);
         // Starts as resident, so a failing mincore leads to a skip and not to a test on an
         // unknown state.
         unsigned char resident = 1;
         ::mincore(static_cast<char *>(view) + (512 << 10), 4096, &resident);
         ::munmap(view, 1 << 20);
         // Only the lowest bit of mincore's answer is defined.
         if ((resident & 1) != 0)
             return -1;
         // Reads the very page that was probed, at offset 524288.
         return ring.queue_read(scene.file.get(), scene.buffer, 4096, 512 << 10, 1) ? 4096 : -1;
     }},
    {"FlushInAnIoWqThread",
     [](UringRing &ring, WakeScene &scene) {
         const std::string path = scene.dir.file("dirty");
         // Leaves 1 MiB of dirty data so that the flush has something to write. A successful fsync
         // gives 0, which is the result expected below.
         write_file(path, std::string(1 << 20, 'd'));
         scene.file = Descriptor(::open(path.c_str(), O_RDWR | O_CLOEXEC));
         return ring.queue_fsync(scene.file.get(), 1) ? 0 : -1;
     }},
    {"PipeReadFedByAnotherThread",
     [](UringRing &ring, WakeScene &scene) {
         // Asks for five bytes but expects three: a pipe read ends with what is there. The thread
         // starts only once the read is queued, so a refusal returns with nothing to join.
         if (!ring.queue_read(scene.pipe.read_end.get(), scene.buffer, 5, 0, 1))
             return -1;
         scene.threads.emplace_back([fd = scene.pipe.write_end.get()] {
             std::this_thread::sleep_for(std::chrono::milliseconds(20));  // most likely blocked in poll by now; either way it must wake
             (void)!::write(fd, "fed", 3);
         });
         return 3;
     }},
};

class UringWake : public Uring, public ::testing::WithParamInterface<WakeCase> {};

TEST_P(UringWake, ACompletionWakesTheSubmitterBlockedInPoll) {
    auto ring = make_ring();
    ASSERT_NE(ring, nullptr);
    WakeScene scene(dir);
    const int expected = GetParam().start(*ring, scene);
    // A case that cannot be set up has queued nothing and started no thread, so leaving here is
    // allowed.
    if (expected < 0)
        GTEST_SKIP() << "cannot be set up here (pages of this file system stay cached?)";
    ASSERT_EQ(ring->submit(), 0);
    Results results;
    // Unlike collect, this waits for the signal before it reaps. Reaping first could find the
    // completion without a wake-up and hide a lost signal. A signal that brings no completion just
    // leads to another wait.
    while (results.empty() && wait_for_signal(event_fd.get()))
        ring->reap(record, &results, 1);
    for (auto &thread : scene.threads)
        thread.join();
    EXPECT_EQ(results, (Results{{1, expected}})) << ring->flags_description();
}

INSTANTIATE_TEST_SUITE_P(Completions, UringWake, ::testing::ValuesIn(wake_cases),
                         [](const auto &info) { return info.param.name; });

TEST_F(Uring, RequestsFillTheCompletionRingAndNoMore) {
    // io_uring rounds the depth up to a power of two, 6 to 8, and makes the completion ring twice
    // that size. capacity() reports the completion ring.
    auto ring = make_ring({.queue_depth = 6});  // 8 SQ entries, 16 CQ entries
    ASSERT_NE(ring, nullptr);
    ASSERT_EQ(ring->capacity(), 16u);
    Pipe pipe;
    char bytes[16] = {};
    std::uint64_t next = 1;
    // next advances only when a request is accepted, so next - 1 is the number accepted. Each read
    // gets a byte of its own in the array.
    while (ring->queue_read(pipe.read_end.get(), &bytes[next - 1], 1, 0, next))
        ++next;
    EXPECT_EQ(next - 1, 8u) << "the submission ring holds 8";
    EXPECT_EQ(ring->in_flight(), 8u);
    ASSERT_EQ(ring->submit(), 0);
    // Submitting freed the eight submission entries, while the first eight reads stay in flight on
    // the empty pipe. Eight more fit before the completion ring's 16 slots are all spoken for.
    while (ring->queue_read(pipe.read_end.get(), &bytes[next - 1], 1, 0, next))
        ++next;
    EXPECT_EQ(next - 1, 16u);
    EXPECT_EQ(ring->in_flight(), 16u);
    // A cancel and a flush each need a completion slot too, so both are refused at capacity.
    // Keeping requests within that number is what stops the completion ring from overflowing.
    EXPECT_FALSE(ring->queue_cancel(1));
    EXPECT_FALSE(ring->queue_fsync(pipe.read_end.get(), 99));
    ASSERT_EQ(ring->submit(), 0);

    const std::string fed = "0123456789abcdef";
    ASSERT_EQ(::write(pipe.write_end.get(), fed.data(), fed.size()), 16);
    const Results results = collect(*ring, 16);
    ASSERT_EQ(results.size(), 16u);
    for (std::uint64_t user_data = 1; user_data <= 16; ++user_data)
        EXPECT_EQ(results.at(user_data), 1);
    std::string got(bytes, 16);
    // Each read takes one byte, but which read gets which byte is not fixed. Sorting removes the
    // order, and fed is already in sorted order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, fed);
    EXPECT_EQ(ring->in_flight(), 0u);
}

TEST_F(Uring, ReapStopsAtItsLimitAndLeavesTheRestForLater) {
    write_file(dir.file("f"), "abcde");
    Descriptor file = open_in_dir("f", O_RDONLY);
    auto ring = make_ring();
    ASSERT_NE(ring, nullptr);
    char buffers[5][5];
    // Read i starts at offset i of a five-byte file, so it returns 5 - i bytes; the read with
    // user_data 103 starts at 3 and returns 2.
    for (unsigned i = 0; i < 5; ++i)
        ASSERT_TRUE(ring->queue_read(file.get(), buffers[i], 5, i, 100 + i));
    ring->wait_for_completion(5);  // submits, then waits for all five
    Results results;
    // Which two requests are reported first is not fixed, so only the counts are checked here, and
    // the results are compared once all five are in.
    EXPECT_EQ(ring->reap(record, &results, 2), 2u);
    EXPECT_EQ(results.size(), 2u);
    EXPECT_EQ(ring->in_flight(), 3u);
    EXPECT_EQ(ring->reap(record, &results, 2), 2u);
    EXPECT_EQ(ring->reap(record, &results, 10), 1u);
    EXPECT_EQ(ring->reap(record, &results, 10), 0u);
    EXPECT_EQ(results, (Results{{100, 5}, {101, 4}, {102, 3}, {103, 2}, {104, 1}}));
}

TEST_F(Uring, WaitingSubmitsWhatIsQueuedAndReturnsWhenNothingIsInFlight) {
    auto ring = make_ring();
    ASSERT_NE(ring, nullptr);
    ring->wait_for_completion();  // nothing in flight: must not block
    Pipe pipe;
    char buffer[4];
    // submit is deliberately not called. If wait_for_completion did not submit the read itself, it
    // would wait for a completion that cannot come.
    ASSERT_TRUE(ring->queue_read(pipe.read_end.get(), buffer, sizeof buffer, 0, 7));
    std::thread writer([fd = pipe.write_end.get()] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // most likely waiting by now; either way the wait must end
        (void)!::write(fd, "late", 4);
    });
    ring->wait_for_completion();
    // Joined before the checks, so that no early return can destroy a running thread.
    writer.join();
    Results results;
    EXPECT_EQ(ring->reap(record, &results, 1), 1u);
    EXPECT_EQ(results, (Results{{7, 4}}));
}

TEST_F(Uring, ACancelledPendingReadEndsCancelledAndTheCancelIsNotReported) {
    auto ring = make_ring();
    ASSERT_NE(ring, nullptr);
    Pipe pipe;  // its writer stays silent
    char buffer[8];
    ASSERT_TRUE(ring->queue_read(pipe.read_end.get(), buffer, sizeof buffer, 0, 5));
    ASSERT_EQ(ring->submit(), 0);
    // The argument is the user_data of the request to cancel, not a new id for the cancel itself.
    ASSERT_TRUE(ring->queue_cancel(5));
    // The cancel counts as in flight although its own completion is never passed to record.
    EXPECT_EQ(ring->in_flight(), 2u);
    ASSERT_EQ(ring->submit(), 0);
    // drain and not collect, because two requests are in flight but one result is reported.
    EXPECT_EQ(drain(*ring), (Results{{5, -ECANCELED}}));
}

TEST_F(Uring, ACancelOfNothingOrOfAFinishedRequestChangesNoResult) {
    write_file(dir.file("f"), "abc");
    Descriptor file = open_in_dir("f", O_RDONLY);
    auto ring = make_ring();
    ASSERT_NE(ring, nullptr);
    ASSERT_TRUE(ring->queue_cancel(12345));
    char buffer[3];
    ASSERT_TRUE(ring->queue_read(file.get(), buffer, sizeof buffer, 0, 6));
    // Waits for two completions, the cancel's own and the read's, so the read has surely finished
    // before it is cancelled below.
    ring->wait_for_completion(2);
    ASSERT_TRUE(ring->queue_cancel(6));  // its completion waits to be reaped
    ASSERT_EQ(ring->submit(), 0);
    // The read keeps its result of 3; a cancel that comes too late must not turn it into
    // -ECANCELED.
    EXPECT_EQ(drain(*ring), (Results{{6, 3}}));
}

TEST_F(Uring, ReadsAtOrPastTheEndAreShortOrEmpty) {
    write_file(dir.file("f"), "0123456789");
    Descriptor file = open_in_dir("f", O_RDONLY);
    auto ring = make_ring();
    ASSERT_NE(ring, nullptr);
    struct Case {
        std::uint64_t offset;
        unsigned length;
        int expected;
    };
    // Six bytes into a ten-byte file leaves 4 to read. At 10 and beyond the result is 0, which
    // io_uring reports as a success and not as an error.
    const Case cases[] = {{0, 4096, 10}, {6, 4096, 4}, {10, 16, 0}, {1 << 20, 16, 0}};
    // The reads are in flight together, so each needs its own buffer.
    char buffers[4][4096];
    Results expected;
    for (std::uint64_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(
            ring->queue_read(file.get(), buffers[i], cases[i].length, cases[i].offset, i + 1));
        expected[i + 1] = cases[i].expected;
    }
    ASSERT_EQ(ring->submit(), 0);
    EXPECT_EQ(collect(*ring, 4), expected);
    EXPECT_EQ(std::string(buffers[1], 4), "6789");
}

TEST_F(Uring, FailuresComeBackAsNegativeErrnos) {
    write_file(dir.file("f"), "content");
    Descriptor write_only = open_in_dir("f", O_WRONLY);
    Descriptor read_only = open_in_dir("f", O_RDONLY);
    Descriptor folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Pipe pipe;
    auto ring = make_ring();
    ASSERT_NE(ring, nullptr);
    // One buffer can serve several requests here because none of them is expected to deliver data.
    char buffer[16];
    struct Case {
        const char *what;
        std::function<bool(std::uint64_t user_data)> queue;
        int expected;
    };
    const Case cases[] = {
        {"read of a write-only file",
         [&](auto id) { return ring->queue_read(write_only.get(), buffer, 16, 0, id); }, -EBADF},
        {"write to a read-only file",
         [&](auto id) { return ring->queue_write(read_only.get(), "x", 1, 0, id); }, -EBADF},
        {"read of a folder",
         [&](auto id) { return ring->queue_read(folder.get(), buffer, 16, 0, id); }, -EISDIR},
        {"read of no descriptor", [&](auto id) { return ring->queue_read(-1, buffer, 16, 0, id); },
         -EBADF},
        {"read into no memory",
         [&](auto id) { return ring->queue_read(read_only.get(), nullptr, 16, 0, id); }, -EFAULT},
        {"flush of a pipe", [&](auto id) { return ring->queue_fsync(pipe.write_end.get(), id); },
         -EINVAL},
    };
    // Queueing succeeds even with a bad descriptor or address, since the kernel looks at them only
    // after submission. The error then arrives as the request's result.
    for (std::uint64_t i = 0; i < std::size(cases); ++i)
        ASSERT_TRUE(cases[i].queue(i + 1)) << cases[i].what;
    ASSERT_EQ(ring->submit(), 0);
    const Results results = collect(*ring, std::size(cases));
    for (std::uint64_t i = 0; i < std::size(cases); ++i) {
        // Checked before at(), so a missing completion is reported with its case's name and not as
        // an exception.
        ASSERT_TRUE(results.contains(i + 1)) << cases[i].what;
        EXPECT_EQ(results.at(i + 1), cases[i].expected) << cases[i].what;
    }
}

// io-wq workers belong to the submitting thread, so a fresh thread starts with none.
TEST_F(Uring, TheIoWorkerLimitHoldsWhileFlushesBlock) {
    constexpr unsigned files = 12, limit = 2;
    // Written by the submitter thread and read here only after the join, so no lock is needed.
    unsigned most_workers = 0;
    Results results;
    std::thread submitter([&] {
        auto ring = make_ring({.queue_depth = 16, .max_io_workers = limit});
        // Each early return leaves results short, which the size check after the join turns into a
        // failure.
        if (ring == nullptr)
            return;
        // Keeps the files open until their flushes have been reaped.
        std::vector<Descriptor> opened;
        for (unsigned i = 0; i < files; ++i) {
            opened.push_back(open_in_dir("dirty" + std::to_string(i), O_RDWR | O_CREAT));
            // 256 KiB of dirty data for each file gives its flush real work, so that the flushes
            // overlap and compete for workers.
            const std::string data(256 << 10, char('a' + i));
            if (::write(opened.back().get(), data.data(), data.size()) != ssize_t(data.size()) ||
                !ring->queue_fsync(opened.back().get(), i + 1))
                return;
        }
        if (ring->submit() != 0)
            return;
        while (ring->in_flight() != 0) {
            // Must run on the submitting thread, whose id is part of the workers' names. It
            // samples once a round, so it can show that the limit was exceeded but may miss a
            // short peak.
            most_workers = std::max(most_workers, io_workers_of_this_thread());
            ring->wait_for_completion();
            ring->reap(record, &results, files);
        }
    });
    submitter.join();
    ASSERT_EQ(results.size(), files);
    for (const auto &[user_data, result] : results)
        EXPECT_EQ(result, 0) << user_data;
    EXPECT_LE(most_workers, limit);
}

TEST_F(Uring, AForkedChildForgetsTheRingAndTheParentKeepsIt) {
    auto ring = make_ring();
    ASSERT_NE(ring, nullptr);
    Pipe pipe;
    char buffer[5] = {};
    // Left pending across the fork, so that the parent can prove below that the child did not
    // disturb it.
    ASSERT_TRUE(ring->queue_read(pipe.read_end.get(), buffer, sizeof buffer, 0, 21));
    ASSERT_EQ(ring->submit(), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Must come before the ring is destroyed: the child shares the kernel's ring with the
        // parent, and an ordinary teardown could act on the parent's pending read.
        ring->forget_after_fork();
        const bool forgotten = ring->in_flight() == 0;
        // Destroying a forgotten ring must do no harm. The child then leaves through _exit, which
        // skips the destructors and exit handlers inherited from the parent, and reports by its
        // status whether the ring's mappings are gone.
        ring.reset();
        ::_exit(forgotten && ring_mappings() == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    ASSERT_EQ(::write(pipe.write_end.get(), "after", 5), 5);
    // The read submitted before the fork still completes in the parent, and the write after it
    // shows that the ring also takes new work.
    EXPECT_EQ(collect(*ring, 1), (Results{{21, 5}}));
    EXPECT_EQ(std::string(buffer, 5), "after");
    ASSERT_TRUE(ring->queue_write(pipe.write_end.get(), "again", 5, 0, 22));
    ASSERT_EQ(ring->submit(), 0);
    EXPECT_EQ(collect(*ring, 1), (Results{{22, 5}}));
}

TEST_F(Uring, AFailedCreationOrADestroyedRingLeavesNothingOpenOrMapped) {
    // Both counts are taken before the pipe is opened, so its two descriptors have to be added in
    // the comparison below.
    const unsigned descriptors = open_descriptors(), mappings = ring_mappings();
    Pipe pipe;
    // Neither value is an eventfd, so creation fails at the step that registers it, when the ring
    // already exists and has to be undone.
    const int not_an_eventfd[] = {-1, pipe.read_end.get()};
    for (int fd : not_an_eventfd) {
        std::string why;
        EXPECT_EQ(UringRing::create({}, fd, &why), nullptr);
        EXPECT_NE(why.find("IORING_REGISTER_EVENTFD failed"), std::string::npos) << why;
    }
    {
        // The inner scope destroys the ring before the counts are compared. 4096 is already a
        // power of two, so the completion ring holds 8192.
        auto ring = make_ring({.queue_depth = 4096});
        ASSERT_NE(ring, nullptr);
        EXPECT_EQ(ring->capacity(), 8192u);
    }
    EXPECT_EQ(open_descriptors(), descriptors + 2);  // the pipe's ends
    EXPECT_EQ(ring_mappings(), mappings);
    std::uint64_t one = 1;
    // The write would fail if a failed creation or a destroyed ring had closed the descriptor that
    // the fixture owns.
    EXPECT_EQ(::write(event_fd.get(), &one, sizeof one), ssize_t(sizeof one))
        << "the caller's eventfd stays open";
}

TEST(UringProbe, EveryThreadGetsTheSameAnswer) {
    const std::string first(uring_unavailable_reason());
    std::vector<std::string> answers(4);
    std::vector<std::thread> threads;
    // Each thread writes its own element, and the vector is not resized while they run, so the
    // references stay valid and need no lock.
    for (auto &answer : answers)
        threads.emplace_back([&answer] { answer = uring_unavailable_reason(); });
    for (auto &thread : threads)
        thread.join();
    for (const auto &answer : answers)
        EXPECT_EQ(answer, first);
}

TEST(UringProbe, AForcedReasonStandsUntilCleared) {
    // Copied into a string, because the function returns a view and the text behind it may change
    // once a reason is forced.
    const std::string probed(uring_unavailable_reason());
    EXPECT_EQ(quorvelin_uring_force_unavailable("kernel.io_uring_disabled is 2"), 0);
    EXPECT_EQ(uring_unavailable_reason(), "kernel.io_uring_disabled is 2");
    EXPECT_EQ(quorvelin_uring_force_unavailable("io_uring_setup failed: Operation not permitted "
                                                "(EPERM)"),
              0);
    EXPECT_EQ(uring_unavailable_reason(), "io_uring_setup failed: Operation not permitted (EPERM)");
    // A null pointer and an empty string both lift the forced reason, and the probe's own answer
    // shows again.
    EXPECT_EQ(quorvelin_uring_force_unavailable(nullptr), 0);
    EXPECT_EQ(uring_unavailable_reason(), probed);
    EXPECT_EQ(quorvelin_uring_force_unavailable("forced"), 0);
    EXPECT_EQ(quorvelin_uring_force_unavailable(""), 0);
    EXPECT_EQ(uring_unavailable_reason(), probed);
    // A text of 400 characters is refused with -1, and the refusal leaves the current state as it
    // was.
    EXPECT_EQ(quorvelin_uring_force_unavailable(std::string(400, 'x').c_str()), -1);
    EXPECT_EQ(uring_unavailable_reason(), probed);
}

// Containers' seccomp profiles refuse io_uring_setup with EPERM, or pretend the
// kernel lacks it (ENOSYS). The probe runs once per process, so the check runs
// in a fresh one: this test's binary, executed again behind such a filter.
TEST(UringProbe, ARefusedSetupIsExplainedAndNoRingIsMade) {
    constexpr const char *refusal_variable = "QUORVELIN_TEST_URING_REFUSAL";
    // The variable is set only for the copy executed below. That copy takes this branch and
    // returns, so it does not fork again.
    if (const char *refusal = std::getenv(refusal_variable)) {
        const std::string expected = std::string("io_uring_setup failed: ") + refusal;
        EXPECT_EQ(uring_unavailable_reason(), expected);
        std::string why;
        // The descriptor -1 must not matter: creation has to stop at the refused setup, and it
        // gives the same reason as the probe.
        EXPECT_EQ(UringRing::create({}, -1, &why), nullptr);
        EXPECT_EQ(why, expected);
        return;
    }
    struct Refusal {
        int error;
        const char *text;
    };
    const Refusal refusals[] = {{EPERM, "Operation not permitted (EPERM)"},
                                {ENOSYS, "Function not implemented (ENOSYS)"}};
    const auto *test = ::testing::UnitTest::GetInstance()->current_test_info();
    // Limits the new process to this one test, so its exit status speaks for this test alone.
    const std::string only_this_test =
        std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    char *const arguments[] = {const_cast<char *>("quorvelin_cpp_tests"),
                               const_cast<char *>(only_this_test.c_str()),
                               const_cast<char *>("--gtest_brief=1"), nullptr};
    for (const Refusal &refusal : refusals) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Loads the system call's number and compares it. On io_uring_setup it falls through
            // to the return of the chosen errno; on other calls it jumps over that one instruction
            // to the one that allows them.
            sock_filter program[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
                BPF_STMT(BPF_RET | BPF_K,
                         SECCOMP_RET_ERRNO | (unsigned(refusal.error) & SECCOMP_RET_DATA)),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            };
            const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
            // The order is needed: an unprivileged process may install a filter only after setting
            // no_new_privs, and the filter then stays in force across execv. If a step fails, the
            // child exits with 127, which the parent counts as a failure.
            if (::setenv(refusal_variable, refusal.text, 1) == 0 &&
                ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0)
                ::execv("/proc/self/exe", arguments);
            ::_exit(127);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The executed copy exits with 0 only if its own checks passed, so this one status carries
        // their outcome back.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << refusal.text << ": status " << status;
    }
}

}  // namespace
