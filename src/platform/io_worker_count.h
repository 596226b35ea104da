// How many threads the asynchronous pool runs. The layer does not know the
// configuration: the module hands it functions to ask. The pool asks for its
// base count once, when its first request needs it, so a program can configure
// the count before its first I/O; it asks for the limit each time it would grow.
#pragma once

#include <cstdint>

namespace quorvelin::platform {

// source returns the configured count, 0 meaning automatic. Null: automatic.
void set_io_worker_count_source(std::uint32_t (*source)());

// The count to start with: the configured one (at most 128) or, for 0, twice
// the usable cores, at least 4 and at most 32.
unsigned io_worker_count_to_start();

// source returns the most threads the pool may grow to while its threads are
// stuck in requests. Null: 64.
void set_io_thread_limit_source(std::uint32_t (*source)());

// The configured limit, kept within 1..1024. A limit at or below the base count
// means the pool never grows.
unsigned io_thread_limit();

}  // namespace quorvelin::platform
