// A file's size as GetFileSizeEx reports it.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace quorvelin::platform {

// st_size, or for a block device the device's size (st_size says 0 there).
// False, with errno set, when the system refuses to tell.
bool file_size_of(int fd, const struct stat &st, std::uint64_t &size);

}  // namespace quorvelin::platform
