// Turns one dequeued completion packet into a (setter, value) pair on its way
// to the loop that owns the request's future.
#pragma once

#include <cstdint>

#include "platform/win32.h"

namespace quorvelin::pools {
struct IoOperation;
}  // namespace quorvelin::pools

namespace quorvelin::engine {

// Runs on a worker thread with the interpreter lock held; throws nothing.
// key is the session id, error the request's errno (0 success,
// platform::end_of_file_status for the end of the file).
void dispatch_completion(std::uint64_t key, pools::IoOperation *operation, DWORD bytes,
                         int error);

// Dispatches a batch of dequeued packets (skipping the engine's wake-ups) and
// frees the records retired meanwhile. Interpreter lock held; throws nothing.
void dispatch_packets(const OVERLAPPED_ENTRY *entries, ULONG count);

}  // namespace quorvelin::engine
