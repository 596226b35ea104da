// The native object behind the Python class AsyncFile.
#pragma once

#include <memory>

#include "file/windows_io_backend.h"

namespace quorvelin::file {

struct PyAsyncFile {
    // Destroyed with the Python object (interpreter lock held), which closes the file.
    std::unique_ptr<WindowsIOBackend> backend;
};

}  // namespace quorvelin::file
