/*
 * Builds the records of asynchronous transfers, turns finished ones into Python values and tears
 * them down. The create functions differ in whose memory the transfer uses, and data() finds that
 * memory again from the fields they set. A result must be taken before release_resources, which
 * gives the memory up. A retired record is stripped at once, and its bare struct waits on a
 * per-thread list until a sweep or the thread's end destroys it.
 */
#include "pools/io_operation.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

#include "pools/monotonic_clock.h"
#include "pools/retired_list.h"
#include "py/calls.h"
#include "py/interpreter_lock.h"
#include "py/py_globals.h"

namespace quorvelin::pools {

namespace {

PyObject *allocate_result_bytes(std::uint64_t size) {
    PyObject *bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (!bytes) {
        // The failure travels on as a C++ exception, so no Python error may stay pending beside
        // it.
        PyErr_Clear();
        throw std::bad_alloc();
    }
    return bytes;
}

void *allocate_dedicated(std::uint64_t size) {
    void *block = std::malloc(size);
    if (!block)
        throw std::bad_alloc();
    return block;
}

// Records left when a thread ends are destroyed while the interpreter can still
// run Python code; after that they are leaked rather than touch a dead interpreter.
struct ThreadRetiredOperations {
    RetiredList<IoOperation> records;

    // Destruction returns pooled blocks: the buffer cache must outlive this list.
    ThreadRetiredOperations() { arm_thread_buffer_cache(); }

    ~ThreadRetiredOperations() {
        if (records.empty() || !py::interpreter_usable())
            return;
        // A thread that is ending need not hold the interpreter lock, which destroy requires.
        PyGILState_STATE gil = PyGILState_Ensure();
        records.destroy_all(IoOperation::destroy);
        PyGILState_Release(gil);
    }
};

RetiredList<IoOperation> &retired_operations() {
    thread_local ThreadRetiredOperations retired;
    return retired.records;
}

}  // namespace

IoOperation *IoOperation::create(std::uint64_t size, PyObject *future, OperationKind kind,
                                 std::uint64_t pooled_limit) {
    auto *operation = new IoOperation();
    operation->future = Py_NewRef(future);
    operation->size = size;
    operation->kind = kind;
    try {
        if (size == 0)
            return operation;  // a flush or truncation moves no bytes
        // With a pooled_limit of 65536, a read of 65536 bytes takes a pooled block and one of
        // 65537 gets the bytes object it will deliver.
        if (size <= pooled_limit)
            operation->pooled_buffer = acquire_buffer(size);
        else if (kind == OperationKind::read)
            operation->result_bytes = allocate_result_bytes(size);
        else
            operation->dedicated_buffer = allocate_dedicated(size);
    } catch (...) {
        // Works on a half-built record: fields not yet set are null and are skipped, and the
        // future's reference is dropped.
        destroy(operation);
        throw;
    }
    return operation;
}

IoOperation *IoOperation::create_view(PyObject *view_owner, Py_buffer &view, std::uint64_t size,
                                      PyObject *future) {
    // The only step that can throw comes first, before any reference is taken or the caller's view
    // is touched.
    auto *operation = new IoOperation();
    operation->future = Py_NewRef(future);
    operation->size = size;
    operation->kind = OperationKind::read;
    operation->holds_view = true;
    operation->view_owner = Py_NewRef(view_owner);
    operation->view = view;
    view = Py_buffer{};
    return operation;
}

IoOperation *IoOperation::create_from_bytes(PyObject *bytes, PyObject *future) {
    auto *operation = new IoOperation();
    operation->future = Py_NewRef(future);
    operation->size = static_cast<std::uint64_t>(PyBytes_Size(bytes));
    operation->kind = OperationKind::write;
    operation->writes_bytes_object = true;
    operation->view_owner = Py_NewRef(bytes);
    return operation;
}

void IoOperation::bind_set_result() {
    set_result = py::py_globals.set_result ? PyObject_GetAttr(future, py::py_globals.set_result)
                                           : PyObject_GetAttrString(future, "set_result");
    // The caller learns of a failed lookup only from the null field, so the Python error is
    // cleared here.
    if (!set_result)
        PyErr_Clear();
}

void *IoOperation::data() {
    // Borrowed memory is tried before the record's own. A record of size 0 has none of these and
    // yields null.
    if (holds_view && view.buf)
        return view.buf;
    if (writes_bytes_object && view_owner)
        return PyBytes_AsString(view_owner);
    if (pooled_buffer)
        return pooled_buffer->data;
    if (result_bytes)
        return PyBytes_AsString(result_bytes);
    return dedicated_buffer;
}

PyObject *IoOperation::success_value(DWORD bytes) {
    switch (kind) {
    case OperationKind::write:
        return PyLong_FromUnsignedLong(bytes);
    case OperationKind::read: {
        if (holds_view)
            return PyLong_FromUnsignedLong(bytes);
        if (result_bytes) {
            // Ownership leaves the record here, so a later release_resources does not drop the
            // object being delivered.
            PyObject *value = std::exchange(result_bytes, nullptr);
            // Only a short read shrinks it; the object is still ours alone.
            if (bytes < size)
                return py::shrink_bytes(value, static_cast<Py_ssize_t>(bytes));
            return value;
        }
        // A pooled block can be larger than the request, so the copy below is bounded by size, not
        // capacity: a count of 6000 for a size of 5000 gives 5000 bytes.
        const void *memory = pooled_buffer ? pooled_buffer->data : dedicated_buffer;
        // Never past the record's own memory, whatever count the packet carries.
        const auto length = static_cast<Py_ssize_t>(std::min<std::uint64_t>(bytes, size));
        return PyBytes_FromStringAndSize(static_cast<const char *>(memory), length);
    }
    default:
        return Py_NewRef(Py_None);
    }
}

void IoOperation::release_view() {
    // A null view.buf marks a view already given back, which lets release_resources call this
    // again after an early release.
    if (holds_view && view.buf) {
        PyBuffer_Release(&view);
        view.buf = nullptr;
    }
    // For a write from a bytes object this is the transfer memory itself, so the kernel must be
    // done with it by now.
    Py_CLEAR(view_owner);
}

void IoOperation::detach_future() {
    Py_CLEAR(set_result);
    Py_CLEAR(set_exception);
    Py_CLEAR(future);
}

void IoOperation::release_resources() {
    detach_future();
    release_view();
    Py_CLEAR(read_so_far);
    Py_CLEAR(result_bytes);
    if (pooled_buffer)
        release_buffer(pooled_buffer);
    else if (dedicated_buffer && !holds_view)
        std::free(dedicated_buffer);
    // A retired record passes through here again in destroy; null pointers keep its block from
    // being returned twice.
    pooled_buffer = nullptr;
    dedicated_buffer = nullptr;
}

void IoOperation::destroy(IoOperation *operation) {
    if (!operation)
        return;
    operation->release_resources();
    delete operation;
}

void retire_operation(IoOperation *operation) {
    // Frees only what the record holds; the OVERLAPPED and the claimed state stay readable while
    // it waits.
    operation->release_resources();
    try {
        // The sweep this may trigger uses the same clock reading, so the new record has age 0 and
        // survives it.
        retired_operations().retire(operation, monotonic_ns(), IoOperation::destroy);
    } catch (const std::bad_alloc &) {
        // No room on the list: leak the record rather than free memory that a
        // stray packet could still reach.
    }
}

void sweep_retired_operations() {
    // Retiring sweeps only from 256 entries on, so a thread with few completions relies on this
    // call to free its records before it ends.
    retired_operations().sweep(monotonic_ns(), IoOperation::destroy);
}

}  // namespace quorvelin::pools
