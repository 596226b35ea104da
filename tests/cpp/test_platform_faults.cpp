// The fault hook, cancellation and the lifetime of requests in flight.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/io_worker_count.h"
#include "platform/last_errno.h"
#include "platform/test_hooks.h"
#include "test_platform_support.h"

using namespace platform_test;
using quorvelin::platform::io_worker_count_to_start;
using quorvelin::platform::set_io_thread_limit_source;
using quorvelin::platform::set_io_worker_count_source;

namespace {

// These are bits of a mask: reads | writes arms both directions. An empty mask is refused.
constexpr unsigned reads = 1, writes = 2;
// The kinds are plain numbers, not bits. The value armed with them is an errno for fail and a byte
// count for short_transfer. Stalled and hung requests both count as held until released, but only
// a stalled one can still be cancelled; a hung one occupies its thread as a running request.
constexpr unsigned fail = 1, short_transfer = 2, zero = 3, stall = 4, hang = 5;
const std::string ten = "0123456789";

// A file joined to a port of its own, so that packets collected there come from this file's
// requests. The id pair is what the fault hook uses to recognise the file.
struct PortedFile {
    Handle file;
    Handle port;
    std::pair<std::uint64_t, std::uint64_t> id;

    PortedFile(const std::string &path, DWORD access)
        : file(open_file(path, access, OPEN_EXISTING)),
          port(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0)),
          id(identity(path)) {
        // A constructor cannot use the ASSERT macros, which return from the function, so a failed
        // setup throws and ends the test that way.
        if (!file.valid() || CreateIoCompletionPort(file.get(), port.get(), 1, 0) == nullptr)
            throw std::runtime_error("cannot open and associate " + path);
    }

    // Returns 0 when the hook accepts the fault and -1 when it refuses. The count is the number of
    // matching requests the fault will strike before it is used up.
    int arm(unsigned transfers, unsigned kind, int value, unsigned count) const {
        return quorvelin_fault_arm(id.first, id.second, transfers, kind, value, count);
    }
};

class PlatformFaults : public ::testing::Test {
protected:
    // The folder must be declared before path, whose initialiser calls dir.file.
    TempDir dir;
    std::string path = dir.file("f");
    void SetUp() override { write_file(path, ten); }
    // Armed faults live outside the fixture, so one left over by a failed test would strike a
    // request of the next test.
    void TearDown() override { quorvelin_fault_clear(); }
};

// FALSE means either pending or failed, and only GetLastError tells which. The byte count pointer
// is null because the count arrives in the packet.
BOOL issue(const PortedFile &f, bool write, char *buffer, DWORD length, OVERLAPPED &overlapped) {
    return write ? WriteFile(f.file.get(), buffer, length, nullptr, &overlapped)
                 : ReadFile(f.file.get(), buffer, length, nullptr, &overlapped);
}

// Requests reach the hook on other threads after the issuing call has returned, so the count is
// polled rather than read once.
bool held_becomes(unsigned count) {
    return eventually([&] { return quorvelin_fault_held() == count; });
}

struct FaultCase {
    const char *name;
    bool write;
    unsigned kind;
    int value;
    int errno_value;  // the packet's Internal
    DWORD bytes;
};

TEST_F(PlatformFaults, EachKindShapesTheNextRequestOnly) {
    // Zero bytes mean different things by direction: a read reports the end of the file, while a
    // write that moves nothing is turned into EIO. A short transfer is a success with a smaller
    // count, such as 3 of the 8 bytes asked for.
    const FaultCase cases[] = {
        {"read_fails_with_eio", false, fail, EIO, EIO, 0},
        {"write_fails_with_enospc", true, fail, ENOSPC, ENOSPC, 0},
        {"write_fails_with_edquot", true, fail, EDQUOT, EDQUOT, 0},
        {"write_fails_with_efbig", true, fail, EFBIG, EFBIG, 0},
        {"read_fails_with_eacces", false, fail, EACCES, EACCES, 0},
        {"read_fails_with_unknown", false, fail, EXDEV, EXDEV, 0},
        {"read_short", false, short_transfer, 3, 0, 3},
        {"write_short", true, short_transfer, 2, 0, 2},
        {"read_returns_zero", false, zero, 0, quorvelin::platform::end_of_file_status, 0},
        {"write_returns_zero", true, zero, 0, EIO, 0},
    };
    PortedFile f(path, GENERIC_READ | GENERIC_WRITE);
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(f.arm(c.write ? writes : reads, c.kind, c.value, 1), 0);
        char buffer[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
        OVERLAPPED overlapped = at_offset(0);
        // An armed fault always takes the asynchronous path.
        EXPECT_FALSE(issue(f, c.write, buffer, 8, overlapped));
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
        auto entries = collect(f.port.get(), 1);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entry_errno(entries[0]), c.errno_value);
        // The status must be the same in the caller's OVERLAPPED as in the packet, since callers
        // may look at either.
        EXPECT_EQ(overlapped.Internal, entries[0].Internal);
        EXPECT_EQ(entries[0].dwNumberOfBytesTransferred, c.bytes);
        // The fault was used up: the same request now works.
        overlapped = at_offset(0);
        // Without a fault the request may finish at once or go pending. Both ways queue a packet,
        // so the collect below is right for either.
        if (!issue(f, c.write, buffer, 8, overlapped)) {
            ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        }
        entries = collect(f.port.get(), 1);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entry_errno(entries[0]), 0);
        EXPECT_EQ(entries[0].dwNumberOfBytesTransferred, 8u);
        // After a write case the file holds "abcdefgh89"; this puts the ten digits back so that
        // each case starts from the same content.
        write_file(path, ten);
    }
}

TEST_F(PlatformFaults, ArmedFaultsPickTheirFileAndTransfer) {
    write_file(dir.file("other"), ten);
    PortedFile f(path, GENERIC_READ | GENERIC_WRITE);
    PortedFile other(dir.file("other"), GENERIC_READ | GENERIC_WRITE);
    // The count of 2 must survive the read and the other file's write that follow: if either used
    // up a strike, the second write of the loop would succeed.
    ASSERT_EQ(f.arm(writes, fail, EIO, 2), 0);
    char buffer[4] = {};
    OVERLAPPED overlapped = at_offset(0);
    // Reads of f, and writes of another file, are not affected.
    if (!issue(f, false, buffer, 4, overlapped)) {
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    }
    EXPECT_EQ(entry_errno(collect(f.port.get(), 1).at(0)), 0);
    // The result is ignored because the packet gives the outcome whether the write finished at
    // once or went pending.
    issue(other, true, buffer, 4, overlapped);
    EXPECT_EQ(entry_errno(collect(other.port.get(), 1).at(0)), 0);
    for (int i = 0; i < 2; ++i) {
        issue(f, true, buffer, 4, overlapped);
        EXPECT_EQ(entry_errno(collect(f.port.get(), 1).at(0)), EIO);
    }
    // (0, 0) means every file.
    ASSERT_EQ(quorvelin_fault_arm(0, 0, reads, fail, EIO, 1), 0);
    issue(other, false, buffer, 4, overlapped);
    EXPECT_EQ(entry_errno(collect(other.port.get(), 1).at(0)), EIO);
}

TEST_F(PlatformFaults, MeaninglessArmsAreRefused) {
    // Each row has a single bad argument: an empty or unknown direction mask, an unknown kind,
    // fail without an errno, a count of zero, or a negative length.
    const struct {
        unsigned transfers, kind;
        int value;
        unsigned count;
    } cases[] = {{0, fail, EIO, 1}, {4, fail, EIO, 1}, {reads, 0, 0, 1}, {reads, 7, 0, 1},
                 {reads, fail, 0, 1}, {reads, fail, EIO, 0}, {reads, short_transfer, -1, 1}};
    for (const auto &c : cases)
        EXPECT_EQ(quorvelin_fault_arm(0, 0, c.transfers, c.kind, c.value, c.count), -1);
}

TEST_F(PlatformFaults, StalledRequestsWaitUntilReleased) {
    PortedFile f(path, GENERIC_READ | GENERIC_WRITE);
    // One count covers both directions, so the read and the write below use up the two strikes
    // between them.
    ASSERT_EQ(f.arm(reads | writes, stall, 0, 2), 0);
    char first[4], second[4] = {'w', 'x', 'y', 'z'};
    // The read covers bytes 0 to 3 and the write bytes 6 to 9. They do not overlap, so the results
    // are the same whichever runs first after the release.
    OVERLAPPED a = at_offset(0), b = at_offset(6);
    EXPECT_FALSE(issue(f, false, first, 4, a));
    EXPECT_FALSE(issue(f, true, second, 4, b));
    ASSERT_TRUE(held_becomes(2));
    // A held request must not have queued its packet yet. The check makes sense only after both
    // are known to be held.
    EXPECT_TRUE(port_is_empty(f.port.get()));
    quorvelin_fault_release();
    const auto entries = collect(f.port.get(), 2);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(std::string(first, 4), "0123");
    EXPECT_EQ(read_file(path), "012345wxyz");
    EXPECT_EQ(quorvelin_fault_held(), 0u);
}

std::uint32_t one_thread() {
    return 1;
}

// Cancellation finishes what has not started and leaves what runs alone.
TEST_F(PlatformFaults, CancelFinishesQueuedRequestsWhileThePoolIsSaturated) {
    // A limit below the pool's size: the queued writes find no thread however
    // long the hung reads last, rather than one grown past them.
    set_io_thread_limit_source(one_thread);
    // The limit is reset in a destructor because a failing ASSERT returns early and would
    // otherwise leave it in force for later tests.
    struct Unlimit {
        ~Unlimit() { set_io_thread_limit_source(nullptr); }
    } unlimit;
    PortedFile f(path, GENERIC_READ | GENERIC_WRITE);
    char buffer[4] = {};
    OVERLAPPED warm = at_offset(0);
    issue(f, true, buffer, 0, warm);  // zero bytes: at once, starts nothing
    collect(f.port.get(), 1);
    // An armed fault forces the asynchronous path, so this write is sure to start the pool.
    // Without it the thread count read below could still be zero.
    ASSERT_EQ(f.arm(writes, fail, EIO, 1), 0);
    issue(f, true, buffer, 4, warm);  // starts the pool
    collect(f.port.get(), 1);
    const unsigned threads = quorvelin_io_worker_threads();
    ASSERT_GT(threads, 0u);

    // Both vectors get their full size here: the requests hold pointers to the elements until
    // their packets are collected, and growing a vector would move them.
    std::vector<OVERLAPPED> hung(threads), queued(5);
    std::vector<char> data(threads * 4);
    // One hang for each thread fills the pool exactly, leaving none to pick up the writes queued
    // later.
    ASSERT_EQ(f.arm(reads, hang, 0, threads), 0);
    for (unsigned i = 0; i < threads; ++i) {
        // The offset stays inside the ten-byte file, so each released read gets at least one byte
        // and not the end of the file. Request 9 reads the single byte at 9, and request 12 starts
        // at 2.
        hung[i] = at_offset(i % 10);
        EXPECT_FALSE(issue(f, false, &data[i * 4], 4, hung[i]));
    }
    ASSERT_TRUE(held_becomes(threads));  // every thread is stuck in a request
    // Only the first of the five writes is stalled, so the cancel below has to deal with both
    // sorts of unstarted request: held by the hook and waiting for a thread.
    ASSERT_EQ(f.arm(writes, stall, 0, 1), 0);
    for (std::size_t i = 0; i < queued.size(); ++i) {
        queued[i] = at_offset(0);
        // The first is stalled by the hook; the rest only wait for a thread.
        EXPECT_FALSE(WriteFile(f.file.get(), "XXXX", 4, nullptr, &queued[i]));
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    }
    // A null OVERLAPPED asks for every request of the file. The hung reads are covered too but are
    // already running, so just the five writes come back as cancelled.
    EXPECT_TRUE(CancelIoEx(f.file.get(), nullptr));
    auto cancelled = collect(f.port.get(), queued.size());
    ASSERT_EQ(cancelled.size(), queued.size());
    for (const OVERLAPPED_ENTRY &entry : cancelled) {
        EXPECT_EQ(entry_errno(entry), ECANCELED);
        EXPECT_EQ(entry.lpOverlapped->Internal, entry.Internal);
    }
    EXPECT_TRUE(port_is_empty(f.port.get()));
    // Only running requests are left: still found, not cancelled.
    EXPECT_TRUE(CancelIoEx(f.file.get(), nullptr));
    EXPECT_TRUE(port_is_empty(f.port.get()));
    // The reads that outlived two cancels now finish as ordinary successes, one packet each.
    quorvelin_fault_release();
    const auto finished = collect(f.port.get(), threads);
    ASSERT_EQ(finished.size(), threads);
    for (const OVERLAPPED_ENTRY &entry : finished)
        EXPECT_EQ(entry_errno(entry), 0);
    // A thread forgets the request it ran only after queueing its packet.
    EXPECT_TRUE(eventually([&] {
        return !CancelIoEx(f.file.get(), nullptr) && GetLastError() == ERROR_NOT_FOUND;
    }));
    EXPECT_EQ(read_file(path), ten);  // no cancelled write landed
}

TEST_F(PlatformFaults, CancelWithAnOverlappedCancelsThatRequestOnly) {
    PortedFile f(path, GENERIC_READ);
    ASSERT_EQ(f.arm(reads, stall, 0, 3), 0);
    char data[12];
    // Each read fills its own four bytes of data. The last starts at 8 and finds only "89", a
    // transfer of two bytes that still counts as a success.
    OVERLAPPED ov[3] = {at_offset(0), at_offset(4), at_offset(8)};
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(ReadFile(f.file.get(), data + i * 4, 4, nullptr, &ov[i]));
    ASSERT_TRUE(held_becomes(3));
    EXPECT_TRUE(CancelIoEx(f.file.get(), &ov[1]));
    auto entries = collect(f.port.get(), 1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].lpOverlapped, &ov[1]);
    EXPECT_EQ(entry_errno(entries[0]), ECANCELED);
    // The cancelled request has been finished and forgotten, so a second cancel of the same
    // OVERLAPPED finds nothing, though two others are still held.
    EXPECT_FALSE(CancelIoEx(f.file.get(), &ov[1]));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    quorvelin_fault_release();
    entries = collect(f.port.get(), 2);
    ASSERT_EQ(entries.size(), 2u);
    for (const OVERLAPPED_ENTRY &entry : entries) {
        // The two remaining packets may come in either order, so they are checked only for not
        // being the cancelled one.
        EXPECT_NE(entry.lpOverlapped, &ov[1]);
        EXPECT_EQ(entry_errno(entry), 0);
    }
}

TEST_F(PlatformFaults, CancelWithNothingPendingIsNotFound) {
    PortedFile f(path, GENERIC_READ);
    EXPECT_FALSE(CancelIoEx(f.file.get(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
}

// The descriptor number of a file whose handle is closed with a request still
// running must not come back for another file until that request is done.
TEST_F(PlatformFaults, ClosedHandleKeepsItsDescriptorUntilItsLastRequestEnds) {
    Handle port(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0));
    Handle file = open_file(path, GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_NE(CreateIoCompletionPort(file.get(), port.get(), 1, 0), nullptr);
    const auto id = identity(path);
    // The write has to be running, not just queued, when the handle is closed, so that it still
    // uses the descriptor number afterwards.
    ASSERT_EQ(quorvelin_fault_arm(id.first, id.second, writes, hang, 0, 1), 0);
    char data[3] = {'N', 'E', 'W'};
    OVERLAPPED overlapped = at_offset(2);
    EXPECT_FALSE(WriteFile(file.get(), data, 3, nullptr, &overlapped));
    ASSERT_TRUE(held_becomes(1));
    // The wrapper gives up the handle first, so this is its only close.
    EXPECT_TRUE(CloseHandle(file.release()));

    // Victims: every descriptor number opened now is free for reuse.
    std::vector<int> victims;
    // POSIX hands out the lowest free descriptor number, so a number given up too early would go
    // to one of these sixteen files and the held write would land there.
    for (int i = 0; i < 16; ++i) {
        const std::string victim = dir.file("victim" + std::to_string(i));
        write_file(victim, "untouched!");
        victims.push_back(::open(victim.c_str(), O_RDWR | O_CLOEXEC));
    }
    quorvelin_fault_release();
    const auto entries = collect(port.get(), 1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entry_errno(entries[0]), 0);
    // Three bytes written at offset 2 replace "234" and leave the rest as it was.
    EXPECT_EQ(read_file(path), "01NEW56789");
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(read_file(dir.file("victim" + std::to_string(i))), "untouched!");
        ::close(victims[i]);
    }
}

// The last request's finish closes the descriptor: the file's open count drops.
TEST_F(PlatformFaults, DescriptorClosesWhenTheLastRequestOfAClosedHandleFinishes) {
    // Counts the descriptors among the first 1024 whose /proc link names the file. Unused numbers
    // make readlink fail and are skipped. readlink adds no terminator, so the string is built from
    // the returned length.
    auto open_descriptors_of = [&] {
        int count = 0;
        for (int fd = 0; fd < 1024; ++fd) {
            char link[64], target[4096];
            std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            const ssize_t n = ::readlink(link, target, sizeof target);
            if (n > 0 && std::string(target, std::size_t(n)) == path)
                ++count;
        }
        return count;
    };
    Handle port(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0));
    Handle file = open_file(path, GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(CreateIoCompletionPort(file.get(), port.get(), 1, 0), nullptr);
    // The starting count of 1 gives the later checks their meaning: association with a port opens
    // no second descriptor of the file.
    ASSERT_EQ(open_descriptors_of(), 1);
    const auto id = identity(path);
    ASSERT_EQ(quorvelin_fault_arm(id.first, id.second, reads, stall, 0, 1), 0);
    char data[4];
    OVERLAPPED overlapped = at_offset(0);
    EXPECT_FALSE(ReadFile(file.get(), data, 4, nullptr, &overlapped));
    ASSERT_TRUE(held_becomes(1));
    EXPECT_TRUE(CloseHandle(file.release()));
    // The handle is gone but the stalled read still needs the descriptor, so the count has not
    // dropped.
    EXPECT_EQ(open_descriptors_of(), 1);
    quorvelin_fault_release();
    ASSERT_EQ(collect(port.get(), 1).size(), 1u);
    // The packet can be collected before the descriptor is closed, so the drop is waited for.
    EXPECT_TRUE(eventually([&] { return open_descriptors_of() == 0; }));
}

// No thread of the pool keeps a process from ending, even one stuck in a request.
TEST_F(PlatformFaults, AHungRequestDoesNotHoldUpProcessExit) {
    // The exit has to be tried in a process of its own, since std::exit would end the whole test
    // run.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        PortedFile f(path, GENERIC_READ);
        f.arm(reads, hang, 0, 1);
        char data[4];
        OVERLAPPED overlapped = at_offset(0);
        ReadFile(f.file.get(), data, 4, nullptr, &overlapped);
        const bool held = held_becomes(1);
        // Exit code 3 marks a read that was never held; otherwise a child with nothing stuck would
        // pass. std::exit does not unwind this scope, so the file and port are still open when the
        // process ends.
        std::exit(held ? 0 : 3);
    }
    int status = 0;
    // WNOHANG keeps the parent from blocking on a child that cannot exit. In that case the child
    // is killed and reaped below before the test fails.
    const bool ended = eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended) << "the child could not exit";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

std::uint32_t seven() {
    return 7;
}
std::uint32_t zero_count() {
    return 0;
}
std::uint32_t too_many() {
    return 5000;
}

// A count within bounds is used as given, so 7 stays 7, while 5000 is cut to 128. A source that
// returns zero and no source at all both lead to the automatic size, between 4 and 32.
TEST(PlatformWorkerCount, ComesFromTheSourceOrAnAutomaticSize) {
    set_io_worker_count_source(seven);
    EXPECT_EQ(io_worker_count_to_start(), 7u);
    set_io_worker_count_source(too_many);
    EXPECT_EQ(io_worker_count_to_start(), 128u);
    // The cast gives the null pointer the same type as the function, which the braced list needs.
    // Null comes last, so the loop also leaves no source set for later tests.
    for (auto source : {zero_count, static_cast<std::uint32_t (*)()>(nullptr)}) {
        set_io_worker_count_source(source);
        const unsigned automatic = io_worker_count_to_start();
        EXPECT_GE(automatic, 4u);
        EXPECT_LE(automatic, 32u);
    }
}

}  // namespace
