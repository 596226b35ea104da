#include "module/async_file_binding.h"

#include <nanobind/stl/string.h>

#include <cstdint>
#include <memory>
#include <string>

#include "file/py_async_file.h"
#include "file/windows_io_backend.h"
#include "py/ending_thread.h"
#include "py/interpreter_lock.h"
#include "py/path_argument.h"

namespace quorvelin::module {

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// A backend operation's future, or the Python error it set, raised.
nb::object future_or_raise(PyObject *future) {
    if (!future) {
        throw nb::python_error();
    }
    return nb::steal(future);
}

void refuse_nul(const std::string &text, const char *message) {
    if (text.find('\0') != std::string::npos) {
        throw nb::value_error(message);
    }
}

// The caller's bytes, exported for the length of one call; the backend copies them.
class DataView {
public:
    explicit DataView(nb::handle data) {
        if (PyObject_GetBuffer(data.ptr(), &view_, PyBUF_SIMPLE) != 0) {
            throw nb::python_error();
        }
    }
    // Also runs while an ending thread unwinds without the interpreter lock: the
    // view is then left alone.
    ~DataView() {
        if (py::holds_interpreter_lock()) {
            PyBuffer_Release(&view_);
        }
    }
    DataView(const DataView &) = delete;
    DataView &operator=(const DataView &) = delete;

    const Py_buffer &get() const { return view_; }

private:
    Py_buffer view_;
};

void open_path(file::PyAsyncFile *self, nb::handle path, const std::string &mode) {
    const py::PathArgument name = py::path_argument(path);
    refuse_nul(mode, "mode must not contain NUL characters");
    py::ending_thread_parks([&] {
        new (self) file::PyAsyncFile{std::make_unique<file::WindowsIOBackend>(name, mode)};
    });
}

void open_descriptor(file::PyAsyncFile *self, std::int32_t fd, const std::string &mode,
                     bool owns_fd) {
    refuse_nul(mode, "mode must not contain NUL characters");
    py::ending_thread_parks([&] {
        new (self) file::PyAsyncFile{std::make_unique<file::WindowsIOBackend>(fd, mode, owns_fd)};
    });
}

// A method whose backend operation returns a future. Every method that can run
// Python code goes through ending_thread_parks.
template <typename Operation>
nb::object future_of(Operation &&operation) {
    return py::ending_thread_parks([&] { return future_or_raise(operation()); });
}

// A size as the builtin files take it: None for "all", or any integer that fits.
std::int64_t optional_size(nb::handle size) {
    if (size.is_none()) {
        return -1;
    }
    if (!PyIndex_Check(size.ptr())) {
        // The type's __name__, as the package's own check words it.
        const nb::object name = nb::steal(PyType_GetName(Py_TYPE(size.ptr())));
        if (name.is_valid()) {
            PyErr_Format(PyExc_TypeError, "argument should be integer or None, not '%U'",
                         name.ptr());
        }
        throw nb::python_error();
    }
    const Py_ssize_t value = PyNumber_AsSsize_t(size.ptr(), PyExc_OverflowError);
    if (value == -1 && PyErr_Occurred()) {
        throw nb::python_error();
    }
    return value;
}

nb::object write_data(file::PyAsyncFile &file, nb::handle data) {
    return py::ending_thread_parks([&] {
        const DataView view(data);
        return future_or_raise(file.backend->write(view.get(), -1));
    });
}

nb::object write_data_at(file::PyAsyncFile &file, std::int64_t offset, nb::handle data) {
    if (offset < 0) {
        throw nb::value_error("offset must be non-negative");
    }
    return py::ending_thread_parks([&] {
        const DataView view(data);
        return future_or_raise(file.backend->write(view.get(), offset));
    });
}

}  // namespace

void bind_async_file(nb::module_ &m) {
    // The binding library registers a C++ type once per process: a second import
    // of the module shares the class made by the first.
    if (nb::handle existing = nb::type<file::PyAsyncFile>()) {
        m.attr("AsyncFile") = existing;
        return;
    }
    nb::class_<file::PyAsyncFile>(m, "AsyncFile")
        // The descriptor form first: the path form takes any object and asks os.fspath.
        .def("__init__", &open_descriptor, "fd"_a, "mode"_a = "rb", "owns_fd"_a = false)
        .def("__init__", &open_path, "path"_a, "mode"_a = "rb",
             nb::sig(
                 "def __init__(self, path: str | bytes | os.PathLike, mode: str = 'rb') -> None"))
        .def(
            "read",
            [](file::PyAsyncFile &f, nb::handle size) {
                const std::int64_t wanted = optional_size(size);
                return future_of([&] { return f.backend->read(wanted); });
            },
            "size"_a.none() = -1, nb::sig("def read(self, size: int | None = -1) -> object"))
        .def(
            "read_at",
            [](file::PyAsyncFile &f, std::int64_t offset, std::int64_t size) {
                return future_of([&] { return f.backend->read_at(offset, size); });
            },
            "offset"_a, "size"_a = -1)
        .def("write", &write_data)
        .def("write_at", &write_data_at, "offset"_a, "data"_a)
        .def(
            "seek",
            [](file::PyAsyncFile &f, std::int64_t offset, std::int32_t whence) {
                return future_of([&] { return f.backend->seek(offset, whence); });
            },
            "offset"_a, "whence"_a = 0)
        .def("flush",
             [](file::PyAsyncFile &f) { return future_of([&] { return f.backend->flush(); }); })
        .def("close",
             [](file::PyAsyncFile &f) { return future_of([&] { return f.backend->close(); }); })
        .def("tell",
             [](file::PyAsyncFile &f) { return future_of([&] { return f.backend->tell(); }); })
        .def(
            "truncate",
            [](file::PyAsyncFile &f, std::int64_t size) {
                return future_of([&] { return f.backend->truncate(size); });
            },
            "size"_a)
        .def(
            "readinto",
            [](file::PyAsyncFile &f, nb::handle buf) {
                return future_of([&] { return f.backend->readinto(buf.ptr()); });
            },
            "buf"_a.none())
        .def("fileno", [](file::PyAsyncFile &f) { return f.backend->fileno(); })
        .def("_close_impl", [](file::PyAsyncFile &f) {
            py::ending_thread_parks([&] { f.backend->_close_impl(); });
        });
}

}  // namespace quorvelin::module
