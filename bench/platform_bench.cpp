// The platform layer's cost per request, next to plain pread in the same run:
//   - a cached 4 KiB read through ReadFile on the inline path, with its packet
//     drained by another thread (as the engine runs), and with skip-on-success;
//   - requests per second through the thread pool with 64 in flight (tmpfs
//     reads, which cannot take the inline path, and ext4 writes).
// Usage: platform_bench [folder on ext4] [folder on tmpfs]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/text_encoding.h"
#include "platform/win32.h"

namespace {

constexpr std::size_t block = 4096;
constexpr std::size_t file_size = 64 << 20;
// 67108864 / 4096 gives 16384 blocks, a power of two, which offset_of relies on to reach them all.
constexpr std::size_t blocks = file_size / block;
constexpr int inline_reads = 1'000'000;
constexpr int pool_requests = 200'000;
constexpr int in_flight = 64;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Offsets spread over the file, so reads touch different pages.
std::uint64_t offset_of(int i) {
    // 7919 is odd and the block count a power of two, so the product visits all 16384 blocks
    // before it repeats: i = 3 gives 23757 % 16384 = 7373, byte 30199808, and i = 16384 is back at
    // 0. The cast comes first because 999999 * 7919 does not fit a 32-bit int.
    return (std::uint64_t(i) * 7919 % blocks) * block;
}

// Writes the file in 64 chunks of 1 MiB before any timing, so each offset from offset_of has data
// behind it and the timed writes overwrite blocks instead of extending the file.
void fill(const std::string &path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char> chunk(1 << 20, 'q');
    for (std::size_t done = 0; done < file_size; done += chunk.size()) {
        if (::write(fd, chunk.data(), chunk.size()) != ssize_t(chunk.size())) {
            std::perror("write");
            std::exit(1);
        }
    }
    ::close(fd);
}

HANDLE open_overlapped(const std::string &path, DWORD access) {
    const std::u16string name = *quorvelin::platform::utf8_to_utf16(path);
    const HANDLE h = CreateFileW(name.c_str(), access, 7, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "cannot open %s: %u\n", path.c_str(), GetLastError());
        std::exit(1);
    }
    return h;
}

OVERLAPPED at(std::uint64_t offset) {
    OVERLAPPED o{};
    // The cast keeps the low 32 bits; offsets here stay below 64 MiB, so OffsetHigh is 0 in this
    // program.
    o.Offset = DWORD(offset);
    o.OffsetHigh = DWORD(offset >> 32);
    return o;
}

// Baseline for inline_read_ns: same offsets, block size and number of reads, with the cost of
// computing each offset inside both timings. A run of 0.5 s gives 0.5 * 1e9 / 1000000 = 500 ns per
// read.
double plain_pread_ns(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[block];
    const auto start = Clock::now();
    for (int i = 0; i < inline_reads; ++i) {
        if (::pread(fd, buffer, block, off_t(offset_of(i))) != ssize_t(block))
            std::exit(1);
    }
    const double elapsed = seconds_since(start);
    ::close(fd);
    return elapsed * 1e9 / inline_reads;
}

// Another thread empties the port as the engine's worker would.
double inline_read_ns(const std::string &path, bool skip_port) {
    const HANDLE file = open_overlapped(path, GENERIC_READ);
    const HANDLE port = CreateIoCompletionPort(file, nullptr, 1, 0);
    // With this mode a read that succeeds at once queues no packet, so the drain thread sleeps
    // until the stop packet and the loop pays for no queueing.
    if (skip_port)
        SetFileCompletionNotificationModes(file, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS);
    std::thread drain([&] {
        OVERLAPPED_ENTRY entries[64];
        for (;;) {
            ULONG removed = 0;
            GetQueuedCompletionStatusEx(port, entries, 64, &removed, INFINITE, FALSE);
            for (ULONG k = 0; k < removed; ++k) {
                if (entries[k].lpCompletionKey == 0)
                    return;
            }
        }
    });
    char buffer[block];
    int pending = 0;
    const auto start = Clock::now();
    for (int i = 0; i < inline_reads; ++i) {
        OVERLAPPED o = at(offset_of(i));
        if (!ReadFile(file, buffer, block, nullptr, &o))
            ++pending;  // only the OVERLAPPED's first use matters for a pending read
    }
    const double elapsed = seconds_since(start);
    // Posted after the clock was read, so emptying the rest of the port is not timed. The file's
    // packets carry key 1; this one's key 0 ends the drain thread, which waits without a time-out
    // and would otherwise keep join from returning. The port closes after the join because the
    // thread uses it until then.
    PostQueuedCompletionStatus(port, 0, 0, nullptr);
    drain.join();
    if (pending != 0)
        std::fprintf(stderr, "  (%d of the reads were not served inline)\n", pending);
    CloseHandle(file);
    CloseHandle(port);
    return elapsed * 1e9 / inline_reads;
}

// One thread keeps `in_flight` requests going and re-issues each as it completes.
double pool_requests_per_second(const std::string &path, bool write) {
    const HANDLE file = open_overlapped(path, write ? GENERIC_WRITE : GENERIC_READ);
    const HANDLE port = CreateIoCompletionPort(file, nullptr, 1, 0);
    // Sized once and never grown, since requests in flight hold pointers into both vectors.
    std::vector<OVERLAPPED> slots(in_flight);
    std::vector<char> buffers(in_flight * block, 'w');
    int issued = 0, finished = 0, at_once = 0;
    auto issue = [&](int slot) {
        // The offset follows the request number, not the slot. A slot is refilled only after its
        // packet came back, when its old OVERLAPPED and buffer are no longer in use.
        slots[std::size_t(slot)] = at(offset_of(issued++));
        char *data = &buffers[std::size_t(slot) * block];
        const BOOL done = write ? WriteFile(file, data, block, nullptr, &slots[std::size_t(slot)])
                                : ReadFile(file, data, block, nullptr, &slots[std::size_t(slot)]);
        // A request that finishes at once still queues its packet, as the skip mode is not set
        // here, so the loop below counts it in `finished` like the others.
        if (done)
            ++at_once;
        else if (GetLastError() != ERROR_IO_PENDING)
            std::exit(1);
    };
    const auto start = Clock::now();
    for (int slot = 0; slot < in_flight; ++slot)
        issue(slot);
    OVERLAPPED_ENTRY entries[in_flight];
    // Each packet triggers one new request until 200000 are issued; the last 64 trigger none.
    // Leaving at finished == pool_requests therefore means nothing is in flight when the handles
    // close.
    while (finished < pool_requests) {
        ULONG removed = 0;
        GetQueuedCompletionStatusEx(port, entries, in_flight, &removed, INFINITE, FALSE);
        for (ULONG k = 0; k < removed; ++k) {
            ++finished;
            // The packet carries its OVERLAPPED's address, and the distance from the start of
            // `slots` is the slot number.
            if (issued < pool_requests)
                issue(int(entries[k].lpOverlapped - slots.data()));
        }
    }
    const double elapsed = seconds_since(start);
    if (at_once != 0)
        std::fprintf(stderr, "  (%d requests finished inline)\n", at_once);
    CloseHandle(file);
    CloseHandle(port);
    return pool_requests / elapsed;
}

double plain_pread_per_second(const std::string &path) {
    // Inverts the time per read, measured over inline_reads rather than pool_requests: 500 ns
    // gives 2000000 per second.
    return 1e9 / plain_pread_ns(path);
}

double plain_pwrite_per_second(const std::string &path) {
    // Without O_TRUNC the file keeps the size fill gave it, as in the WriteFile run this is
    // compared with.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    std::vector<char> buffer(block, 'p');
    const auto start = Clock::now();
    for (int i = 0; i < pool_requests; ++i) {
        if (::pwrite(fd, buffer.data(), block, off_t(offset_of(i))) != ssize_t(block))
            std::exit(1);
    }
    const double elapsed = seconds_since(start);
    ::close(fd);
    return pool_requests / elapsed;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string ext4 = std::string(argc > 1 ? argv[1] : "/tmp") + "/platform_bench.data";
    const std::string tmpfs =
        std::string(argc > 2 ? argv[2] : "/dev/shm") + "/platform_bench.data";
    fill(ext4);
    fill(tmpfs);
    std::printf("cached 4 KiB reads, %d each (ns per read):\n", inline_reads);
    std::printf("  pread                                  %8.0f\n", plain_pread_ns(ext4));
    std::printf("  ReadFile inline, packet to the port    %8.0f\n", inline_read_ns(ext4, false));
    std::printf("  ReadFile inline, skip port on success  %8.0f\n", inline_read_ns(ext4, true));
    std::printf("thread pool, %d in flight, %d requests (requests per second):\n", in_flight,
                pool_requests);
    std::printf("  pread on tmpfs, one thread             %8.0f\n", plain_pread_per_second(tmpfs));
    std::printf("  ReadFile on tmpfs through the pool     %8.0f\n",
                pool_requests_per_second(tmpfs, false));
    std::printf("  pwrite on ext4, one thread             %8.0f\n", plain_pwrite_per_second(ext4));
    std::printf("  WriteFile on ext4 through the pool     %8.0f\n",
                pool_requests_per_second(ext4, true));
    ::unlink(ext4.c_str());
    ::unlink(tmpfs.c_str());
    return 0;
}
