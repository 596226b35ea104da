// The Python class AsyncFile.
#pragma once

#include <nanobind/nanobind.h>

namespace quorvelin::module {

void bind_async_file(nanobind::module_ &m);

}  // namespace quorvelin::module
