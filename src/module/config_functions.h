// The module functions that read and change the configuration.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

namespace quorvelin::module {

void set_handle_pool_limits(std::uint64_t max_per_key, std::uint64_t max_total);
nanobind::tuple get_handle_pool_limits();
void set_iocp_worker_count(std::uint32_t count);
void set_worker_count(std::uint32_t count);
void configure(nanobind::dict options);
nanobind::dict get_config();
void reset_config();

}  // namespace quorvelin::module
