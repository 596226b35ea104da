// The extension's entry point and import sequence.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdio>
#include <exception>
#include <typeinfo>

#include "config/config.h"
#include "engine/iocp_manager.h"
#include "module/async_file_binding.h"
#include "module/cleanup.h"
#include "module/config_functions.h"
#include "module/fork_hook.h"
#include "platform/backend_info.h"
#include "platform/io_worker_count.h"
#include "pools/buffer_pool.h"
#include "pools/handle_pool.h"
#include "py/os_error.h"
#include "py/py_globals.h"

namespace quorvelin::module {

namespace nb = nanobind;

namespace {

// Shown by Python's help for configure. The defaults and the 128 limit are plain text tied to
// nothing in the code, so a change to the real values has to be repeated here by hand.
const char *const configure_doc =
    "Configure quorvelin with a dictionary of options.\n"
    "\n"
    "Options:\n"
    "    handle_pool_max_per_key (int): Max cached handles per file (Windows, default 64)\n"
    "    handle_pool_max_total (int): Max total cached handles (Windows, default 2048)\n"
    "    io_worker_count (int): IO worker threads, 0=auto (default 0, max 128)\n"
    "    buffer_pool_max (int): Max cached buffers (default 512)\n"
    "    buffer_size (int): Buffer size in bytes (default 65536)\n"
    "    close_timeout_ms (int): Close timeout in ms (default 4000)\n"
    "    io_uring_queue_depth (int): io_uring queue depth (Linux, default 256)\n"
    "    io_uring_sqpoll (bool): Enable SQPOLL mode (Linux, default False)\n"
    "    enable_debug_log (bool): Enable debug logging (default False)\n"
    "\n"
    "Example:\n"
    "    >>> quorvelin.configure({\n"
    "    ...     \"io_worker_count\": 8,\n"
    "    ...     \"buffer_size\": 131072,\n"
    "    ...     \"close_timeout_ms\": 2000,\n"
    "    ... })\n";

const char *const get_backend_info_doc =
    "Get current backend information.\n"
    "\n"
    "Returns:\n"
    "    Dictionary with keys:\n"
    "        - platform: str (\"windows\", \"linux\", \"macos\", \"posix\")\n"
    "        - backend: str (\"iocp\", \"io_uring\", \"thread_pool\")\n"
    "        - is_truly_async: bool\n"
    "        - description: str\n"
    "        - rings_created: int (io_uring rings made since import or fork)\n"
    "\n"
    "Example:\n"
    "    >>> info = quorvelin.get_backend_info()\n"
    "    >>> print(info)\n"
    "    {'platform': 'windows', 'backend': 'iocp', 'is_truly_async': True, 'description': "
    "'...', 'rings_created': 0}\n";

// Both written on importing threads, under the interpreter lock.
bool console_handler_installed = false;
// Set only once atexit has accepted the hook, so a registration that throws leaves it false and a
// later attempt can still succeed.
bool exit_hook_registered = false;

nb::dict get_backend_info() {
    // One snapshot fills the whole dictionary. When the rings are refused, for example, it reads
    // backend "thread_pool", is_truly_async False, and a description ending in the reason.
    const platform::BackendInfo info = platform::backend_info();
    nb::dict d;
    d["platform"] = info.platform;
    d["backend"] = info.backend;
    d["is_truly_async"] = info.is_truly_async;
    // A std::string, unlike the two C strings above, needs the converter from
    // nanobind/stl/string.h to become a Python str.
    d["description"] = info.description;
    d["rings_created"] = info.rings_created;
    return d;
}

// The message shown when a conversion inside a function body fails.
void translate_bad_cast(const std::exception_ptr &p, void *) {
    // Rethrowing is how the type is found out. An exception that is not a bad_cast leaves this
    // function again, which tells nanobind to ask the next translator.
    try {
        std::rethrow_exception(p);
    } catch (const std::bad_cast &) {
        PyErr_SetString(PyExc_RuntimeError, "bad cast");
    }
}

// The engine must stop before the interpreter is finalized: its workers take the
// interpreter lock. Python's atexit runs while the interpreter is still whole.
void register_exit_hook() {
    if (exit_hook_registered)
        return;
    // A failed import or call throws nanobind::python_error, which derives from std::exception and
    // so ends in init_module's warning.
    nb::module_::import_("atexit").attr("register")(
        nb::cpp_function(&engine::shutdown_engine_at_exit));
    exit_hook_registered = true;
}

// Handed over as a plain function pointer, so the configuration is read when the function is
// called, not when it is installed.
std::uint32_t configured_io_worker_count() {
    return config::Config::instance().get(&config::ConfigRecord::io_worker_count);
}

std::uint32_t configured_io_thread_limit() {
    return config::Config::instance().get(&config::ConfigRecord::io_thread_limit);
}

// The order matters: both sources are in place before the engine starts, so a count asked for
// during the start comes from the configuration. If the start throws, neither the console handler
// nor the exit and fork hooks are registered.
void start_engine() {
    platform::set_io_worker_count_source(configured_io_worker_count);
    platform::set_io_thread_limit_source(configured_io_thread_limit);
    engine::IocpManager::instance().start();
    if (!console_handler_installed) {
        // Each call with TRUE adds another entry to the list of routines, even for the same
        // function; without the flag a repeated call would register the handler twice.
        SetConsoleCtrlHandler(console_ctrl_handler, TRUE);
        console_handler_installed = true;
    }
    register_exit_hook();
    register_fork_hook();
}

}  // namespace

void init_module(nb::module_ &m) {
    m.attr("__doc__") = "Cross-platform async file I/O module";
    nb::register_exception_translator(translate_bad_cast);
    // nanobind asks the translator registered last first, so this one sees an exception before
    // translate_bad_cast does.
    nb::register_exception_translator(py::translate_os_failure);
    // Files held by daemon threads or globals are still alive when the interpreter
    // ends; that is the program's choice, not a leak to report on its stderr.
    nb::set_leak_warnings(false);

    try {
        py::cache_py_globals();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "Warning: Failed to cache globals: %s\n", e.what());
    }
    // A failure here only warns, and the import goes on to define every function below. Failures
    // of the hook registrations are caught here too, after the engine has started.
    try {
        start_engine();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "Warning: Failed to init IOCP: %s\n", e.what());
    }

    m.def("cleanup", &cleanup, "Perform native cleanup (safe to call from Python atexit)");
    bind_async_file(m);
    m.def("set_handle_pool_limits", &set_handle_pool_limits, nb::arg("max_per_key"),
          nb::arg("max_total"), "Set handle pool max_per_key and max_total");
    // The lambda looks the pool up at each call and returns nothing, so Python gets None.
    m.def(
        "drain_handle_pool", [] { pools::HandlePool::instance().drain_handles(); },
        "Drain all cached handles from the pool (useful between benchmark rounds)");
    m.def(
        "drain_buffer_pool", [] { pools::BufferPool::instance().drain(); },
        "Drain all cached I/O buffers from the buffer pool");
    m.def("get_handle_pool_limits", &get_handle_pool_limits,
          "Get current handle pool limits as (max_per_key, max_total)");
    // Without an nb::arg the parameter has no name in Python, so the count can only be passed by
    // position, unlike in set_worker_count.
    m.def("set_iocp_worker_count", &set_iocp_worker_count, "set iocp worker count");
    m.def("set_worker_count", &set_worker_count, nb::arg("count"),
          "Set global IO worker count (cross-platform)");
    // The nb::dict parameter makes nanobind raise TypeError for any other type before configure
    // runs.
    m.def("configure", &configure, nb::arg("options"), configure_doc);
    m.def("get_config", &get_config, "Get current configuration as a dictionary");
    m.def("reset_config", &reset_config, "Reset configuration to defaults");
    m.def("get_backend_info", &get_backend_info, get_backend_info_doc);
}

}  // namespace quorvelin::module

// The binding's own entry; the interpreter enters through entry_point.cpp.
NB_MODULE(_quorvelin_main_interpreter, m) {
    // Runs as an execution step of the copied definition, after both refusals in entry_point.cpp
    // have passed. The name given to NB_MODULE must match the PyInit_ function declared there.
    quorvelin::module::init_module(m);
}
