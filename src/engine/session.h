// The state of one open file, shared by the file's operations (Python threads)
// and the completion workers.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/win32.h"
#include "pools/handle_key.h"

struct LoopState;

// Held by shared pointer: the engine's table owns one, operations and completions
// borrow more. The last pointer must be dropped with the interpreter lock held,
// because destruction releases `loop` and `create_future`.
struct Session {
    std::uint64_t id = 0;                  // written once at registration
    // Changed only by the closer that wins `open`; atomic because the console
    // handler's close-all writes it without the interpreter lock while operations read it.
    std::atomic<HANDLE> handle{INVALID_HANDLE_VALUE};
    std::atomic<std::uint8_t> open{0};     // 1 -> 0 by compare-exchange: exactly one closer
    std::int64_t position = 0;             // guarded by mutex
    std::mutex mutex;                      // guards position, file_size; never held across I/O
    bool append = false;                   // written once at registration, before publication
    PyObject *loop = nullptr;              // strong reference
    LoopState *loop_state = nullptr;       // owned by IocpManager, lives until shutdown
    PyObject *create_future = nullptr;     // strong reference: the loop's bound create_future
    std::atomic<std::int32_t> pending{0};  // issued requests whose packet is not yet consumed
    bool owns_handle = false;              // written once at registration
    HandleKey key;                         // written once at registration
    std::int64_t file_size = 0;            // guarded by mutex after registration
    std::uint64_t buffer_size = 0;         // settings copied at registration
    std::uint64_t buffer_pool_max = 0;
    std::uint32_t close_timeout_ms = 0;

    Session() = default;
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    ~Session();
};
