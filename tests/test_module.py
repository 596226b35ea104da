import subprocess
import sys
import textwrap

import pytest

import _quorvelin as q

FUNCTIONS = [
    ("cleanup", "Perform native cleanup (safe to call from Python atexit)"),
    ("set_handle_pool_limits", "Set handle pool max_per_key and max_total"),
    ("drain_handle_pool", "Drain all cached handles from the pool (useful between benchmark rounds)"),
    ("drain_buffer_pool", "Drain all cached I/O buffers from the buffer pool"),
    ("get_handle_pool_limits", "Get current handle pool limits as (max_per_key, max_total)"),
    ("set_iocp_worker_count", "set iocp worker count"),
    ("set_worker_count", "Set global IO worker count (cross-platform)"),
    ("configure", None),
    ("get_config", "Get current configuration as a dictionary"),
    ("reset_config", "Reset configuration to defaults"),
    ("get_backend_info", None),
]

CONFIGURE_DOC = (
    "Configure quorvelin with a dictionary of options.\n\nOptions:\n"
    "    handle_pool_max_per_key (int): Max cached handles per file (Windows, default 64)\n"
    "    handle_pool_max_total (int): Max total cached handles (Windows, default 2048)\n"
    "    io_worker_count (int): IO worker threads, 0=auto (default 0, max 128)\n"
    "    buffer_pool_max (int): Max cached buffers (default 512)\n"
    "    buffer_size (int): Buffer size in bytes (default 65536)\n"
    "    close_timeout_ms (int): Close timeout in ms (default 4000)\n"
    "    io_uring_queue_depth (int): io_uring queue depth (Linux, default 256)\n"
    "    io_uring_sqpoll (bool): Enable SQPOLL mode (Linux, default False)\n"
    "    enable_debug_log (bool): Enable debug logging (default False)\n\nExample:\n"
    "    >>> quorvelin.configure({\n"
    '    ...     "io_worker_count": 8,\n'
    '    ...     "buffer_size": 131072,\n'
    '    ...     "close_timeout_ms": 2000,\n'
    "    ... })\n"
)

BACKEND_INFO_DOC = (
    "Get current backend information.\n\nReturns:\n    Dictionary with keys:\n"
    '        - platform: str ("windows", "linux", "macos", "posix")\n'
    '        - backend: str ("iocp", "io_uring", "thread_pool")\n'
    "        - is_truly_async: bool\n        - description: str\n"
    "        - rings_created: int (io_uring rings made since import or fork)\n\nExample:\n"
    "    >>> info = quorvelin.get_backend_info()\n    >>> print(info)\n"
    "    {'platform': 'windows', 'backend': 'iocp', 'is_truly_async': True, 'description': '...', "
    "'rings_created': 0}\n"
)


def test_module_attributes_in_registration_order():
    assert q.__doc__ == "Cross-platform async file I/O module"
    public = [name for name in vars(q) if not name.startswith("__")]
    expected = [name for name, _ in FUNCTIONS]
    expected.insert(1, "AsyncFile")
    assert public == expected


@pytest.mark.parametrize("name, doc", FUNCTIONS)
def test_function_docstrings(name, doc):
    doc = {"configure": CONFIGURE_DOC, "get_backend_info": BACKEND_INFO_DOC}.get(name, doc)
    assert getattr(q, name).__doc__.endswith(doc)


def test_backend_info_describes_this_machine():
    info = q.get_backend_info()
    assert list(info) == ["platform", "backend", "is_truly_async", "description", "rings_created"]
    assert info["platform"] == "linux"
    assert info["backend"] in ("thread_pool", "io_uring")
    assert info["is_truly_async"] is (info["backend"] == "io_uring")
    assert isinstance(info["description"], str) and info["description"]
    assert isinstance(info["rings_created"], int) and info["rings_created"] >= 0


def test_backend_info_is_a_new_dict_each_call():
    first = q.get_backend_info()
    first["platform"] = "changed"
    first.clear()
    assert q.get_backend_info()["platform"] == "linux"
    assert q.get_backend_info() is not q.get_backend_info()


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=60)


def test_import_prints_nothing():
    result = run_python("import _quorvelin")
    assert result.returncode == 0, result.stderr
    assert (result.stdout, result.stderr) == ("", "")


def test_second_import_builds_a_working_module():
    result = run_python("""
        import sys
        import _quorvelin as first
        first.configure({"buffer_size": 4096})
        del sys.modules["_quorvelin"]
        import _quorvelin as second
        assert second is not first
        assert second.get_config()["buffer_size"] == 4096  # one record per process
        assert second.get_backend_info()["platform"] == "linux"
        assert second.AsyncFile is first.AsyncFile
        assert [n for n in vars(second) if not n.startswith("__")] == \
               [n for n in vars(first) if not n.startswith("__")]
        print("ok")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"
