// The per-file interface behind AsyncFile: one virtual operation per Python
// method (in the order of the Python class), then the record operations.
// Every operation runs on a Python thread with the interpreter lock held. The
// ones returning PyObject * give a new reference to a future, or null with a
// Python error set for the binding to raise.
#pragma once

#include <Python.h>

#include <cstdint>

#include "pools/io_operation.h"

namespace quorvelin::file {

class IOBackendBase {
public:
    IOBackendBase() = default;
    IOBackendBase(const IOBackendBase &) = delete;
    IOBackendBase &operator=(const IOBackendBase &) = delete;
    virtual ~IOBackendBase() = default;

    virtual PyObject *read(std::int64_t size) = 0;
    virtual PyObject *read_at(std::int64_t offset, std::int64_t size) = 0;
    // A negative offset writes at the position (or the end, in append mode).
    // The data is copied before the call returns: the caller may release it.
    virtual PyObject *write(const Py_buffer &data, std::int64_t offset) = 0;
    virtual PyObject *seek(std::int64_t offset, std::int32_t whence) = 0;
    virtual PyObject *flush() = 0;
    virtual PyObject *close() = 0;
    virtual PyObject *tell() = 0;
    virtual PyObject *truncate(std::int64_t size) = 0;
    virtual PyObject *readinto(PyObject *buffer) = 0;
    virtual int fileno() = 0;
    virtual void _close_impl() = 0;

    // Records managed by the backend itself rather than by a file's session.
    virtual void release_operation(pools::IoOperation *operation) = 0;
    virtual void destroy_operation(pools::IoOperation *operation) = 0;
    virtual pools::IoOperation *create_operation(std::uint64_t size, PyObject *future,
                                                 pools::OperationKind kind) = 0;
    virtual pools::IoOperation *create_view_operation(PyObject *view_owner, Py_buffer &view,
                                                      std::uint64_t size, PyObject *future) = 0;
    virtual void fail_operation(pools::IoOperation *operation, std::int32_t code) = 0;
};

}  // namespace quorvelin::file
