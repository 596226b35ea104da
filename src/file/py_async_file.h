// The native object behind the Python class AsyncFile.
#pragma once

#include <memory>

#include "file/io_backend.h"

namespace quorvelin::file {

struct PyAsyncFile {
    // Destroyed with the Python object (interpreter lock held), which closes the file.
    std::unique_ptr<IOBackendBase> backend;
};

}  // namespace quorvelin::file
