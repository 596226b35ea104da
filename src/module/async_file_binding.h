// The Python class AsyncFile.
#pragma once

#include <nanobind/nanobind.h>

void bind_async_file(nanobind::module_ &m);
