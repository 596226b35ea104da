"""Fixtures shared by the Python tests.

- ``run``: runs a coroutine on a fresh event loop, once with asyncio's default
  loop and once with uvloop.
- ``hooks``: the platform layer's test hooks (fault injection, console events),
  reached through ctypes in the extension itself.
- ``completion``: the two ways a request can finish: ``"inline"`` (a cached
  file: the request completes while the method runs) and ``"pending"`` (the
  request waits in the I/O threads and completes through the completion port).
"""

import asyncio
import contextlib
import ctypes
import os
import subprocess
import sys
import threading

import pytest
import uvloop

import _quorvelin

LOOPS = {"asyncio": asyncio.new_event_loop, "uvloop": uvloop.new_event_loop}

# Generous: only turns a hang into a failure.
RUN_TIMEOUT = 60


@pytest.fixture(params=sorted(LOOPS))
def loop_kind(request):
    return request.param


@pytest.fixture
def run(loop_kind):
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


# ---- provisional, until the platform's hooks exist
@pytest.fixture
def hooks():
    pytest.skip("test hooks not available yet")


class _Inline:
    @contextlib.contextmanager
    def route(self, *paths):
        yield


@pytest.fixture(params=["inline", "pending"])
def completion(request):
    if request.param == "pending":
        pytest.skip("pending path needs the test hooks")
    return _Inline()
