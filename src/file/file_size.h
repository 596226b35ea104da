// The end of a file as it is now, not as it was when the file was opened.
#pragma once

#include <cstdint>

#include "engine/session.h"

namespace quorvelin::file {

// The file's size now (another writer may have changed it). While this file's
// own writes are on their way, the end they will make counts too. Falls back to
// the cached size when the system cannot tell. Interpreter lock held.
std::int64_t current_end(engine::Session &session);

}  // namespace quorvelin::file
