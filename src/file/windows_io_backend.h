// The completion-port implementation of a file: it keeps only the id of the
// file's Session; the engine's session table holds the state.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string_view>

#include "platform/win32.h"

namespace quorvelin::py {
struct PathArgument;
}  // namespace quorvelin::py

namespace quorvelin::file {

// Every operation runs on a Python thread with the interpreter lock held. The ones
// returning PyObject * give a new reference to a future, or null with a Python
// error set for the binding to raise.
class WindowsIOBackend final {
public:
    // Open and register the file, or throw (nothing stays open then).
    WindowsIOBackend(const py::PathArgument &path, std::string_view mode);
    WindowsIOBackend(int fd, std::string_view mode, bool owns_fd);
    WindowsIOBackend(const WindowsIOBackend &) = delete;
    WindowsIOBackend &operator=(const WindowsIOBackend &) = delete;
    // Closes the file as _close_impl does.
    ~WindowsIOBackend();

    PyObject *read(std::int64_t size);
    PyObject *read_at(std::int64_t offset, std::int64_t size);
    PyObject *write(const Py_buffer &data, std::int64_t offset);
    PyObject *seek(std::int64_t offset, std::int32_t whence);
    PyObject *flush();
    PyObject *close();
    PyObject *tell();
    PyObject *truncate(std::int64_t size);
    PyObject *readinto(PyObject *buffer);
    int fileno();
    void _close_impl();

private:
    // The steps after registration: a truncating mode's truncation, the append position.
    void start(DWORD disposition, bool append);

    // 0 once the file was closed through this object. Read and written only under the
    // interpreter lock (by the object's methods and its destruction).
    std::uint64_t session_id = 0;
};

}  // namespace quorvelin::file
