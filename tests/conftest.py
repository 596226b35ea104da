"""Fixtures shared by the Python tests.

- ``run``: runs a coroutine on a fresh event loop, once with asyncio's default
  loop and once with uvloop, and on each ``way`` a request's completion can
  travel to its loop.
- ``way``: how requests that leave the calling thread travel, chosen through
  the environment before the loop's first file opens (child interpreters
  inherit it): ``"ring"`` (reads that miss the cache go to the loop's io_uring;
  the loop's own reader callback takes every completion from the loop's port;
  the same as ``"pool"`` where io_uring is refused), ``"pool"`` (the thread pool,
  completions still taken by the loop itself) or ``"engine"`` (the thread pool,
  with the engine's worker threads handing completions over through
  call_soon_threadsafe).
- ``hooks``: the platform layer's test hooks (fault injection, console events),
  reached through ctypes in the extension itself.
- ``completion``: the two ways a request can finish: ``"inline"`` (a cached
  file: the request completes while the method runs) and ``"pending"`` (the
  request waits in the I/O threads and completes through the completion port).
- ``@pytest.mark.no_sanitizer("reason")``: the test skips itself when the
  extension is a sanitizer build (``QUORVELIN_SANITIZER``, set by
  ``make asan-test`` and ``make tsan-test``).
"""

import asyncio
import contextlib
import ctypes
import errno
import os
import subprocess
import sys
import time

import pytest
import uvloop

import _quorvelin

LOOPS = {"asyncio": asyncio.new_event_loop, "uvloop": uvloop.new_event_loop}

# Generous: only turns a hang into a failure.
RUN_TIMEOUT = 60

# "address" or "thread" when the extension is instrumented and the sanitizer's
# runtime is preloaded (child interpreters inherit both through the environment).
SANITIZER = os.environ.get("QUORVELIN_SANITIZER", "")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "no_sanitizer(reason): skip when QUORVELIN_SANITIZER names a sanitizer build")


def pytest_runtest_setup(item):
    marker = item.get_closest_marker("no_sanitizer")
    if marker and SANITIZER:
        pytest.skip(f"not under the {SANITIZER} sanitizer: {marker.args[0]}")


@pytest.fixture(params=sorted(LOOPS))
def loop_kind(request):
    return request.param


WAYS = {
    "ring": {"QUORVELIN_BACKEND": "io_uring", "QUORVELIN_DELIVERY": "loop"},
    "pool": {"QUORVELIN_BACKEND": "thread_pool", "QUORVELIN_DELIVERY": "loop"},
    "engine": {"QUORVELIN_BACKEND": "thread_pool", "QUORVELIN_DELIVERY": "engine"},
}


@pytest.fixture(params=list(WAYS))
def way(request, monkeypatch):
    for name, value in WAYS[request.param].items():
        monkeypatch.setenv(name, value)
    return request.param


@pytest.fixture
def run(loop_kind, way):
    """``run(coro)``: the coroutine's result, on a new loop of the parametrized kind."""

    def runner(coro):
        with asyncio.Runner(loop_factory=LOOPS[loop_kind]) as r:
            return r.run(asyncio.wait_for(coro, RUN_TIMEOUT))

    return runner


@pytest.fixture
def config():
    """The module's configuration, reset to its defaults after the test."""
    _quorvelin.reset_config()
    yield _quorvelin
    _quorvelin.reset_config()


def run_python(code, timeout=RUN_TIMEOUT):
    """Runs code in a fresh interpreter with the same import path; returns it finished."""
    return subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=dict(os.environ),
    )


async def play(f, calls):
    """Awaits each (method name, *args) call in turn; an exception shows as (class, text)."""
    results = []
    for name, *args in calls:
        try:
            results.append(await getattr(f, name)(*args))
        except Exception as e:
            results.append((type(e), str(e)))
    return results


@pytest.fixture
def make_file(tmp_path):
    """``make_file(data=b"", name=None)``: path of a new file holding data."""
    counter = iter(range(1_000_000))

    def make(data=b"", name=None):
        path = tmp_path / (name or f"file{next(counter)}.bin")
        path.write_bytes(data)
        return str(path)

    return make


@pytest.fixture
def immutable_file(make_file):
    """A file that even root may read but not open for writing (chattr +i)."""
    path = make_file(b"immutable")
    if subprocess.run(["chattr", "+i", path], capture_output=True).returncode != 0:
        pytest.skip("chattr +i is not available on this file system")
    yield path
    subprocess.run(["chattr", "-i", path], check=True)


@contextlib.contextmanager
def mounted_tmpfs(mount, size):
    """A tmpfs of `size` mounted at `mount` (a new folder): a device that really
    fills up. Skips the test where mounting is not permitted."""
    mount.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(mount)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {done.stderr.strip()}")
    try:
        yield mount
    finally:
        subprocess.run(["umount", str(mount)], check=True)


@pytest.fixture
def small_tmpfs(tmp_path):
    """A 64 KiB tmpfs mounted under tmp_path."""
    with mounted_tmpfs(tmp_path / "small", "64k") as mount:
        yield mount


# ---------------------------------------------------------------- platform hooks

_library = ctypes.CDLL(_quorvelin.__file__)
_library.quorvelin_raise_console_event.argtypes = [ctypes.c_uint32]
_library.quorvelin_raise_console_event.restype = ctypes.c_int
_library.quorvelin_fault_arm.argtypes = [
    ctypes.c_uint64, ctypes.c_uint64, ctypes.c_uint, ctypes.c_uint, ctypes.c_int, ctypes.c_uint,
]
_library.quorvelin_fault_arm.restype = ctypes.c_int
_library.quorvelin_fault_held.restype = ctypes.c_uint
_library.quorvelin_io_worker_threads.restype = ctypes.c_uint


class Hooks:
    """The platform layer's test hooks. Faults apply to the next `count` requests
    of one file (reads, writes or both) and send them to the asynchronous path."""

    TRANSFERS = {"read": 1, "write": 2, "both": 3}
    FAIL, SHORT, ZERO, STALL, HANG, MISS = 1, 2, 3, 4, 5, 6

    def arm(self, path, fault, value=0, count=1, kind="read"):
        st = os.stat(path)
        code = _library.quorvelin_fault_arm(
            st.st_dev, st.st_ino, self.TRANSFERS[kind], fault, value, count)
        assert code == 0, "the fault hook refused its arguments"

    @contextlib.contextmanager
    def armed(self, path, fault, value=0, count=1, kind="read"):
        """Arms the fault; on leaving, disarms every fault and releases held requests."""
        self.arm(path, fault, value, count, kind)
        try:
            yield self
        finally:
            self.clear()

    def stall(self, path, count=1, kind="read"):
        """Held queued, not started: CancelIoEx cancels them."""
        return self.armed(path, self.STALL, 0, count, kind)

    def hang(self, path, count=1, kind="read"):
        """Held as running: CancelIoEx cannot cancel them."""
        return self.armed(path, self.HANG, 0, count, kind)

    def fail(self, path, count=1, error="EIO", kind="read"):
        return self.armed(path, self.FAIL, getattr(errno, error), count, kind)

    def short(self, path, size, count=1, kind="read"):
        return self.armed(path, self.SHORT, size, count, kind)

    def held(self):
        return _library.quorvelin_fault_held()

    def wait_held(self, count):
        """Blocks until `count` requests are held (a hung one has started running)."""
        deadline = time.monotonic() + RUN_TIMEOUT
        while self.held() < count:
            assert time.monotonic() < deadline, "requests were never held"
            time.sleep(0.001)

    def release_all(self):
        _library.quorvelin_fault_release()

    def io_threads(self):
        """The I/O threads running now (0 before the first request needed one)."""
        return _library.quorvelin_io_worker_threads()

    def clear(self):
        _library.quorvelin_fault_clear()

    def raise_console_event(self, event):
        return _library.quorvelin_raise_console_event(event)


@pytest.fixture
def hooks():
    hooks = Hooks()
    yield hooks
    hooks.clear()


class Completion:
    """Routes the requests on some files: "inline" leaves cached reads to complete
    while the method runs; "pending" sends every request the asynchronous way, as a
    read missing the page cache goes (the loop's ring or the I/O threads), and
    through the completion port."""

    def __init__(self, kind, hooks):
        self.kind = kind
        self.hooks = hooks

    @contextlib.contextmanager
    def route(self, *paths):
        if self.kind == "inline":
            yield
            return
        for path in paths:
            self.hooks.arm(path, Hooks.MISS, 0, 2**32 - 1, "both")
        try:
            yield
        finally:
            self.hooks.clear()


@pytest.fixture(params=["inline", "pending"])
def completion(request, hooks):
    return Completion(request.param, hooks)
