// The thread pool grows past threads stuck in hung requests, so that requests
// on other files go on, stops at its limit, and shrinks back when idle.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault_injection.h"
#include "platform/file_object.h"
#include "platform/io_worker_count.h"
#include "platform/test_hooks.h"
#include "platform/thread_pool_backend.h"
#include "test_platform_support.h"

using namespace platform_test;
using namespace std::chrono_literals;
namespace platform = quorvelin::platform;

namespace {

constexpr unsigned writes = 2, hang = 5;
constexpr unsigned base_threads = 2;

// Short periods, so that growing and shrinking take moments here.
constexpr platform::PoolTiming quick{20ms, 200ms};

std::uint32_t configured_limit = 0;
std::uint32_t two_threads() {
    return base_threads;
}
std::uint32_t the_limit() {
    return configured_limit;
}

struct PortedFile {
    Handle file;
    Handle port;
    std::pair<std::uint64_t, std::uint64_t> id;

    explicit PortedFile(const std::string &path)
        : file(open_file(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING)),
          port(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0)),
          id(identity(path)) {
        if (!file.valid() || CreateIoCompletionPort(file.get(), port.get(), 1, 0) == nullptr)
            throw std::runtime_error("cannot open and associate " + path);
    }

    void arm_hung_writes(unsigned count) const {
        if (quorvelin_fault_arm(id.first, id.second, writes, hang, 0, count) != 0)
            throw std::runtime_error("the fault hook refused");
    }
};

class PoolGrowth : public ::testing::Test {
protected:
    TempDir dir;
    std::string hung_path = dir.file("hung");
    std::string other_path = dir.file("other");

    void SetUp() override {
        write_file(hung_path, std::string(64, '.'));
        write_file(other_path, "0123456789");
        platform::set_io_worker_count_source(two_threads);
        platform::set_io_thread_limit_source(the_limit);
    }
    void TearDown() override {
        quorvelin_fault_clear();
        platform::set_io_thread_limit_source(nullptr);
        platform::set_io_worker_count_source(nullptr);
    }

    // Like the process's pool, never destroyed: its threads outlive the test.
    static platform::ThreadPoolBackend &new_pool() { return *new platform::ThreadPoolBackend(quick); }
};

// A write handed to `pool` as WriteFile hands one to the process's backend,
// with the fault the hook has armed for its file, if any.
void submit_write(platform::ThreadPoolBackend &pool, const PortedFile &f, const char *data,
                  DWORD length, OVERLAPPED &overlapped) {
    platform::File *file = platform::file_from_handle(f.file.get());
    ASSERT_NE(file, nullptr);
    auto *request = new platform::IoRequest;
    request->file = file;
    request->overlapped = &overlapped;
    request->buffer = reinterpret_cast<std::byte *>(const_cast<char *>(data));
    request->length = length;
    request->offset = overlapped.Offset;
    request->kind = platform::RequestKind::write;
    request->fault = platform::take_fault(*file, platform::RequestKind::write);
    file->retain();
    ASSERT_TRUE(pool.submit(request));
}

bool held_becomes(unsigned count) {
    return eventually([&] { return quorvelin_fault_held() == count; });
}

TEST_F(PoolGrowth, GrowsPastHungThreadsAndShrinksBackWhenIdle) {
    configured_limit = 8;
    platform::ThreadPoolBackend &pool = new_pool();
    PortedFile hung(hung_path), other(other_path);
    hung.arm_hung_writes(base_threads);
    std::vector<OVERLAPPED> stuck(base_threads);
    for (unsigned i = 0; i < base_threads; ++i) {
        stuck[i] = at_offset(i * 4);
        submit_write(pool, hung, "HUNG", 4, stuck[i]);
    }
    ASSERT_TRUE(held_becomes(base_threads));
    EXPECT_EQ(pool.thread_count(), base_threads);

    // Every thread is stuck: the other file's write waits only until one more starts.
    OVERLAPPED fresh = at_offset(2);
    submit_write(pool, other, "ab", 2, fresh);
    auto done = collect(other.port.get(), 1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(entry_errno(done[0]), 0);
    EXPECT_EQ(read_file(other_path), "01ab456789");
    EXPECT_EQ(pool.thread_count(), base_threads + 1);
    EXPECT_EQ(quorvelin_fault_held(), base_threads);

    quorvelin_fault_release();
    done = collect(hung.port.get(), base_threads);
    ASSERT_EQ(done.size(), base_threads);
    for (const OVERLAPPED_ENTRY &entry : done)
        EXPECT_EQ(entry_errno(entry), 0);
    EXPECT_EQ(read_file(hung_path), "HUNGHUNG" + std::string(56, '.'));
    // The extra thread ends once idle; the base ones stay.
    EXPECT_TRUE(eventually([&] { return pool.thread_count() == base_threads; }));

    // And the pool grows again the next time it is stuck.
    hung.arm_hung_writes(base_threads);
    for (unsigned i = 0; i < base_threads; ++i) {
        stuck[i] = at_offset(i * 4);
        submit_write(pool, hung, "HUNG", 4, stuck[i]);
    }
    ASSERT_TRUE(held_becomes(base_threads));
    fresh = at_offset(0);
    submit_write(pool, other, "cd", 2, fresh);
    EXPECT_EQ(collect(other.port.get(), 1).size(), 1u);
    quorvelin_fault_release();
    EXPECT_EQ(collect(hung.port.get(), base_threads).size(), base_threads);
}

struct LimitCase {
    const char *name;
    std::uint32_t limit;
    unsigned threads;  // the most the pool reaches
};

TEST_F(PoolGrowth, StopsAtItsLimitAndNeverShrinksBelowTheBase) {
    const LimitCase cases[] = {
        {"limit_above_the_base", 3, 3},
        {"limit_at_the_base", base_threads, base_threads},
        {"limit_below_the_base", 1, base_threads},
    };
    for (const LimitCase &c : cases) {
        SCOPED_TRACE(c.name);
        configured_limit = c.limit;
        platform::ThreadPoolBackend &pool = new_pool();
        PortedFile hung(hung_path), other(other_path);
        // One hung write more than threads can ever run, then the other file's.
        const unsigned issued = c.threads + 1;
        hung.arm_hung_writes(issued);
        std::vector<OVERLAPPED> stuck(issued);
        for (unsigned i = 0; i < issued; ++i) {
            stuck[i] = at_offset(i * 4);
            submit_write(pool, hung, "HUNG", 4, stuck[i]);
        }
        ASSERT_TRUE(held_becomes(c.threads));
        OVERLAPPED waiting = at_offset(0);
        submit_write(pool, other, "ab", 2, waiting);
        // Many stuck periods pass: no thread beyond the limit starts.
        std::this_thread::sleep_for(20 * quick.stuck_after);
        EXPECT_EQ(pool.thread_count(), c.threads);
        EXPECT_EQ(quorvelin_fault_held(), c.threads);
        EXPECT_TRUE(port_is_empty(other.port.get()));

        quorvelin_fault_release();
        EXPECT_EQ(collect(hung.port.get(), issued).size(), issued);
        EXPECT_EQ(collect(other.port.get(), 1).size(), 1u);
        EXPECT_EQ(read_file(other_path), "ab23456789");
        EXPECT_TRUE(eventually([&] { return pool.thread_count() == base_threads; }));
        write_file(other_path, "0123456789");
    }
}

TEST(PlatformThreadLimit, ComesFromTheSourceWithinItsRange) {
    for (const auto &[limit, expected] :
         std::vector<std::pair<std::uint32_t, unsigned>>{{5, 5}, {0, 1}, {5000, 1024}}) {
        configured_limit = limit;
        platform::set_io_thread_limit_source(the_limit);
        EXPECT_EQ(platform::io_thread_limit(), expected);
    }
    platform::set_io_thread_limit_source(nullptr);
    EXPECT_EQ(platform::io_thread_limit(), 64u);
}

}  // namespace
