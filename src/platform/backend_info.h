// What runs the asynchronous side of file requests, as get_backend_info reports it.
#pragma once

#include <cstdint>
#include <string>

namespace quorvelin::platform {

struct BackendInfo {
    const char *platform;
    const char *backend;
    bool is_truly_async;
    std::string description;
    std::uint64_t rings_created;  // since the module was loaded, or since the fork
};

BackendInfo backend_info();

}  // namespace quorvelin::platform
