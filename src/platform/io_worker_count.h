// How many threads the asynchronous pool runs. The layer does not know the
// configuration: the module hands it a function to ask, and the pool asks once,
// when its first request needs it, so a program can configure the count before
// its first I/O.
#pragma once

#include <cstdint>

namespace quorvelin::platform {

// source returns the configured count, 0 meaning automatic. Null: automatic.
void set_io_worker_count_source(std::uint32_t (*source)());

// The count to start with: the configured one (at most 128) or, for 0, twice
// the usable cores, at least 4 and at most 32.
unsigned io_worker_count_to_start();

}  // namespace quorvelin::platform
