// The completion-port implementation of a file: it keeps only the id of the
// file's Session; the engine's session table holds the state.
#pragma once

#include <atomic>
#include <cstdint>
#include <semaphore>
#include <string_view>

#include "file/io_backend.h"

namespace quorvelin::py {
struct PathArgument;
}  // namespace quorvelin::py

namespace quorvelin::file {

class WindowsIOBackend final : public IOBackendBase {
public:
    // Open and register the file, or throw (nothing stays open then).
    WindowsIOBackend(const py::PathArgument &path, std::string_view mode);
    WindowsIOBackend(int fd, std::string_view mode, bool owns_fd);
    // Closes the file as _close_impl does.
    ~WindowsIOBackend() override;

    PyObject *read(std::int64_t size) override;
    PyObject *read_at(std::int64_t offset, std::int64_t size) override;
    PyObject *write(const Py_buffer &data, std::int64_t offset) override;
    PyObject *seek(std::int64_t offset, std::int32_t whence) override;
    PyObject *flush() override;
    PyObject *close() override;
    PyObject *tell() override;
    PyObject *truncate(std::int64_t size) override;
    PyObject *readinto(PyObject *buffer) override;
    int fileno() override;
    void _close_impl() override;

    void release_operation(pools::IoOperation *operation) override;
    void destroy_operation(pools::IoOperation *operation) override;
    pools::IoOperation *create_operation(std::uint64_t size, PyObject *future,
                                         pools::OperationKind kind) override;
    pools::IoOperation *create_view_operation(PyObject *view_owner, Py_buffer &view,
                                              std::uint64_t size, PyObject *future) override;
    void fail_operation(pools::IoOperation *operation, std::int32_t code) override;

private:
    // The steps after registration: a truncating mode's truncation, the append position.
    void start(DWORD disposition, bool append);

    // Serve only the record operations above; the file's real handle is the session's.
    std::uint64_t handle = 0;
    std::atomic<std::int32_t> in_flight{0};
    std::counting_semaphore<> completion_semaphore{0};
    std::uint64_t buffer_size = 65536;
    // 0 once the file was closed through this object. Read and written only under the
    // interpreter lock (by the object's methods and its destruction).
    std::uint64_t session_id = 0;
};

}  // namespace quorvelin::file
