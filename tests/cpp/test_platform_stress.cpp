// Many mixed reads and writes on a few files through two ports, checked byte
// for byte against a model of what each file must hold.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "test_platform_support.h"

using namespace platform_test;

namespace {

// Starts random reads and writes from the main thread and checks their packets on two collector
// threads, one for each port. For every request the main thread waits for room, takes a free Op,
// claims a block in the Model and starts the call. The collector then copies a write into the
// model or compares a read with it, frees the Op and finally releases the block. Since a block has
// one request at a time, the expected bytes are exact whatever the order of completion. At the end
// the files themselves are compared with the model.
constexpr int file_count = 4;
constexpr std::size_t block_size = 4096;
// 64 blocks in each of 4 files make 256 blocks, four times the requests in flight, so a random
// pick soon finds a free one.
constexpr std::size_t blocks_per_file = 64;
constexpr int total_requests = 100'000;
// Also the number of Ops made, which is why a free Op exists whenever there is room for a request.
constexpr int in_flight_limit = 64;

// One request; the OVERLAPPED comes first, so a packet's pointer is the request.
struct Op {
    OVERLAPPED overlapped;
    int file;
    std::size_t block;
    std::size_t start;   // within the block
    DWORD length;
    bool write;
    // Source of a write or target of a read, so the Op must stay in place until its packet has
    // arrived.
    unsigned char data[block_size];
};

// What each file must hold. A block has at most one request in flight, so the
// model of a block changes only when its own request finishes.
class Model {
public:
    Model() : bytes_(file_count, std::string(block_size * blocks_per_file, '\0')) {}

    // Takes no lock: while requests run the strings keep their size, and a block's bytes are
    // touched only between its claim and its finish.
    std::string &file(int f) { return bytes_[std::size_t(f)]; }

    // Never waits: false means that the block is taken and the caller should pick another. Flags
    // of all files lie in one row, so file 2, block 5 is entry 2 * 64 + 5 = 133.
    bool try_claim(int f, std::size_t block) {
        std::lock_guard lock(mutex_);
        auto &busy = busy_[std::size_t(f) * blocks_per_file + block];
        if (busy)
            return false;
        busy = 1;
        ++in_flight_;
        return true;
    }

    // Must come after the last use of the block's model bytes. Going through the same mutex as
    // try_claim makes those bytes visible to the next claimant.
    void finish(int f, std::size_t block) {
        std::lock_guard lock(mutex_);
        busy_[std::size_t(f) * blocks_per_file + block] = 0;
        --in_flight_;
        ++finished_;
        changed_.notify_all();
    }

    // The room lasts after the return because only the calling thread claims blocks; others can
    // only lower the count.
    void wait_for_room() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return in_flight_ < in_flight_limit; });
    }

    // False after five minutes. The count must be the exact total, since finished_ only grows and
    // is compared for equality.
    bool wait_until_finished(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(5), [&] { return finished_ == count; });
    }

private:
    std::vector<std::string> bytes_;  // each block touched only by its claimant
    std::mutex mutex_;
    std::condition_variable changed_;
    // char and not bool, because try_claim needs a plain reference to an element and vector<bool>
    // has none.
    std::vector<char> busy_ = std::vector<char>(file_count * blocks_per_file, 0);
    int in_flight_ = 0;
    int finished_ = 0;
};

// Keeps only the first message, as later ones may just follow from it.
struct Failure {
    std::mutex mutex;
    std::string first;
    void note(const std::string &what) {
        std::lock_guard lock(mutex);
        if (first.empty())
            first = what;
    }
};

// Half the files live on tmpfs, so reads there go through the pool.
TEST(PlatformStress, HundredThousandMixedRequestsThroughTwoPorts) {
    TempDir ext4_dir("/tmp"), tmpfs_dir("/dev/shm");
    Handle read_port(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0));
    Handle write_port(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0));
    Model model;
    std::vector<std::string> paths;
    std::vector<Handle> readers, writers;
    for (int f = 0; f < file_count; ++f) {
        paths.push_back((f % 2 == 0 ? ext4_dir : tmpfs_dir).file("f" + std::to_string(f)));
        // Byte i of file f starts as (i * 7 + f) % 256: byte 10 of file 3 is 73. The same offset
        // differs between files, so a read from the wrong file shows.
        for (std::size_t i = 0; i < model.file(f).size(); ++i)
            model.file(f)[i] = char((i * 7 + std::size_t(f)) % 256);
        write_file(paths.back(), model.file(f));
        readers.push_back(open_file(paths.back(), GENERIC_READ, OPEN_EXISTING));
        writers.push_back(open_file(paths.back(), GENERIC_WRITE, OPEN_EXISTING));
        // A handle can join only one port, so each file is opened twice to send reads and writes
        // to different ports.
        ASSERT_NE(CreateIoCompletionPort(readers.back().get(), read_port.get(), ULONG_PTR(f + 1),
                                         0), nullptr);
        ASSERT_NE(CreateIoCompletionPort(writers.back().get(), write_port.get(),
                                         ULONG_PTR(f + 1), 0), nullptr);
    }

    Failure failure;
    std::mutex free_mutex;
    std::vector<Op *> free_ops;
    std::vector<std::unique_ptr<Op>> ops;
    for (int i = 0; i < in_flight_limit; ++i) {
        ops.push_back(std::make_unique<Op>());
        free_ops.push_back(ops.back().get());
    }
    auto complete = [&](const OVERLAPPED_ENTRY &entry) {
        Op &op = *reinterpret_cast<Op *>(entry.lpOverlapped);
        // The transfer must be complete: requests stay inside the file, so no read may meet its
        // end.
        if (entry.lpCompletionKey != ULONG_PTR(op.file + 1) || entry_errno(entry) != 0 ||
            entry.dwNumberOfBytesTransferred != op.length)
            failure.note("bad packet");
        std::string &bytes = model.file(op.file);
        const std::size_t at = op.block * block_size + op.start;
        if (op.write)
            std::memcpy(&bytes[at], op.data, op.length);
        else if (std::memcmp(&bytes[at], op.data, op.length) != 0)
            failure.note("read returned the wrong bytes");
        // The op may be reused as soon as it is free: finish with copies.
        const int file = op.file;
        const std::size_t block = op.block;
        {
            std::lock_guard lock(free_mutex);
            free_ops.push_back(&op);
        }
        // Last, after the Op is back in the list: the other way round, the main thread could see
        // room and find the list empty.
        model.finish(file, block);
    };
    auto collector = [&](HANDLE port) {
        OVERLAPPED_ENTRY entries[64];
        for (;;) {
            ULONG removed = 0;
            if (!GetQueuedCompletionStatusEx(port, entries, 64, &removed, INFINITE, FALSE))
                return;
            for (ULONG i = 0; i < removed; ++i) {
                // The stop packet. The rest of the batch is dropped.
                if (entries[i].lpOverlapped == nullptr)
                    return;
                complete(entries[i]);
            }
        }
    };
    std::thread read_collector(collector, read_port.get());
    std::thread write_collector(collector, write_port.get());

    // The numbers repeat from run to run, but a failed claim draws again, so the requests still
    // vary with timing.
    std::mt19937 random(12345);
    for (int n = 0; n < total_requests; ++n) {
        model.wait_for_room();
        Op *op;
        {
            std::lock_guard lock(free_mutex);
            op = free_ops.back();
            free_ops.pop_back();
        }
        do {
            op->file = int(random() % file_count);
            op->block = random() % blocks_per_file;
        } while (!model.try_claim(op->file, op->block));
        // The request ends within its block, so the one claim covers it: start 4000 allows lengths
        // 1 to 96. A length is never zero.
        op->start = random() % block_size;
        op->length = DWORD(1 + random() % (block_size - op->start));
        op->write = random() % 2 == 0;
        op->overlapped = at_offset(op->block * block_size + op->start);
        BOOL done;
        if (op->write) {
            for (DWORD i = 0; i < op->length; ++i)
                op->data[i] = static_cast<unsigned char>(random());
            done = WriteFile(writers[std::size_t(op->file)].get(), op->data, op->length, nullptr,
                             &op->overlapped);
        } else {
            done = ReadFile(readers[std::size_t(op->file)].get(), op->data, op->length, nullptr,
                            &op->overlapped);
        }
        // Success at once and a pending request both bring a packet, so the collector handles
        // both. Any other error brings none.
        if (!done && GetLastError() != ERROR_IO_PENDING) {
            failure.note("refused: " + std::to_string(GetLastError()));
            break;
        }
    }
    const bool all_finished = failure.first.empty() && model.wait_until_finished(total_requests);
    PostQueuedCompletionStatus(read_port.get(), 0, 0, nullptr);
    PostQueuedCompletionStatus(write_port.get(), 0, 0, nullptr);
    // Joined before the assertion, which may return early, and before the model is read without
    // its claims.
    read_collector.join();
    write_collector.join();
    ASSERT_TRUE(all_finished) << failure.first;
    EXPECT_EQ(failure.first, "");
    // Compared inside EXPECT_TRUE, so that a mismatch prints the path and not two strings of 256
    // KiB.
    for (int f = 0; f < file_count; ++f)
        EXPECT_TRUE(read_file(paths[std::size_t(f)]) == model.file(f)) << paths[std::size_t(f)];
}

}  // namespace
