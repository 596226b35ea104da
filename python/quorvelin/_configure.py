"""The native module's settings and controls, checked and described as they work here.

Each function calls the native one of the same name; ``configure`` first checks
the names and types of what it is given, so a misspelt or mistyped setting is an
error instead of being ignored.
"""

from __future__ import annotations

import difflib
import operator
from collections.abc import Mapping
from typing import Any, SupportsIndex, TypedDict, Unpack, cast, get_type_hints

import _quorvelin

from quorvelin._modes import type_name


class Settings(TypedDict, total=False):
    """The keys ``configure`` takes, with their types (``get_config()`` has them all)."""

    handle_pool_max_per_key: int
    handle_pool_max_total: int
    io_worker_count: int
    io_thread_limit: int
    buffer_pool_max: int
    buffer_size: int
    close_timeout_ms: int
    iocp_batch_size: int
    io_uring_queue_depth: int
    io_uring_sqpoll: bool
    adaptive_batch: bool
    adaptive_target_latency_us: int


_TYPES: dict[str, type] = get_type_hints(Settings)

# The native record holds these in 32 bits and the other integers in 64: a value
# beyond its field cannot be passed on at all.
_NARROW = frozenset({"io_worker_count", "io_thread_limit", "close_timeout_ms", "iocp_batch_size",
                     "io_uring_queue_depth", "adaptive_target_latency_us"})


def configure(options: Mapping[str, Any] | None = None, /, **settings: Unpack[Settings]) -> None:
    """Change some settings; the others keep their values.

    ``quorvelin.configure(buffer_size=131072, close_timeout_ms=2000)``, or the same as
    one dict: ``quorvelin.configure({"buffer_size": 131072})``. Nothing changes unless
    every value is valid. An unknown name or a value of the wrong type raises
    TypeError; a value out of its range raises ValueError. The settings (defaults in
    brackets; ``get_config()`` shows the values in force):

    - ``buffer_size`` (65536): the size of the pooled blocks reads land in; a longer
      read lands in the bytes object it returns, and a bytes object longer than
      this is written from its own memory rather than copied.
    - ``buffer_pool_max`` (512): how many free blocks are kept for reuse
      (``drain_buffer_pool()`` frees them).
    - ``close_timeout_ms`` (4000, 1-30000): how long ``close()`` lets the writes
      already issued run before failing them with TimeoutError.
    - ``io_worker_count`` (0 = automatic, at most 128): the I/O threads that run
      requests off the loop (automatic: twice the usable cores, 4 to 32); when set,
      it also caps the kernel's workers of each io_uring ring. Read when the thread
      pool starts or a loop opens its first file.
    - ``io_thread_limit`` (64, 1-1024): how far the I/O threads may grow, one more
      each 100 ms while every thread is held by a request that does not finish
      (a file system that stopped answering). It applies at once.
    - ``io_uring_queue_depth`` (256, 1-4096): the submission entries of each loop's
      io_uring ring; ``io_uring_sqpoll`` (False): a kernel thread polling each ring
      (it keeps a core busy). Both apply to loops whose first file opens later.
    - ``iocp_batch_size`` (64, 1-256), ``adaptive_batch`` (True),
      ``adaptive_target_latency_us`` (1000, 1-10000): how the engine's worker
      threads batch completions when they deliver them
      (``QUORVELIN_DELIVERY=engine``, or a loop that cannot watch a descriptor).
    - ``handle_pool_max_per_key`` (64), ``handle_pool_max_total`` (2048, at least the
      former, both at most 2**31): kept and reported only; no handles are pooled here.
    """
    given: dict[str, Any] = {}
    if options is not None:
        if not isinstance(options, Mapping):
            raise TypeError(
                f"configure() argument must be a dict of settings, not {type_name(options)}")
        for key, value in options.items():
            if not isinstance(key, str):
                raise TypeError("configure() keywords must be strings")
            given[key] = value
    for key, value in settings.items():
        if key in given:
            raise TypeError(f"configure() got multiple values for keyword argument '{key}'")
        given[key] = value
    _quorvelin.configure({key: _checked(key, value) for key, value in given.items()})


def _checked(key: str, value: object) -> object:
    expected = _TYPES.get(key)
    if expected is None:
        message = f"configure() got an unexpected keyword argument '{key}'"
        close = difflib.get_close_matches(key, _TYPES, n=1)
        raise TypeError(message + (f". Did you mean '{close[0]}'?" if close else ""))
    if expected is bool:
        if not isinstance(value, bool):
            raise TypeError(f"configure() argument '{key}' must be bool, not {type_name(value)}")
        return value
    if isinstance(value, bool) or not hasattr(type(value), "__index__"):
        raise TypeError(f"configure() argument '{key}' must be int, not {type_name(value)}")
    number = operator.index(cast(SupportsIndex, value))
    if not 0 <= number < 2 ** (32 if key in _NARROW else 64):
        raise ValueError(f"configure() argument '{key}' is out of range: {number}")
    return number


def get_config() -> dict[str, Any]:
    """The settings in force, as a new dict (see ``configure`` for each)."""
    return _quorvelin.get_config()


def reset_config() -> None:
    """Put every setting back to its default."""
    _quorvelin.reset_config()


def get_backend_info() -> dict[str, Any]:
    """How requests run in this process: a new dict with ``platform`` ("linux"),
    ``backend`` ("io_uring" when the kernel allows each loop a ring, else
    "thread_pool"), ``is_truly_async`` (True with io_uring), ``description`` (how
    each kind of request runs, or why io_uring is not used) and ``rings_created``
    (the io_uring rings made since import or fork: one per loop, kept while the
    loop lives)."""
    return _quorvelin.get_backend_info()


def cleanup() -> None:
    """Close every open file and stop the I/O engine for good.

    Reads in flight are cancelled; writes already issued may finish within
    ``close_timeout_ms``. Opening a file afterwards raises RuntimeError. The
    package does the same by itself when the interpreter exits.
    """
    _quorvelin.cleanup()


def set_handle_pool_limits(max_per_key: int, max_total: int) -> None:
    """Set ``handle_pool_max_per_key`` and ``handle_pool_max_total`` (both > 0, at most
    2**31, the first at most the second). Kept and reported only: no handles are
    pooled here."""
    _quorvelin.set_handle_pool_limits(max_per_key, max_total)


def get_handle_pool_limits() -> tuple[int, int]:
    """``(handle_pool_max_per_key, handle_pool_max_total)``."""
    return _quorvelin.get_handle_pool_limits()


def drain_handle_pool() -> None:
    """Close the pooled handles: there are none here, so it does nothing."""
    _quorvelin.drain_handle_pool()


def drain_buffer_pool() -> None:
    """Free the blocks kept for reuse (``buffer_pool_max``); blocks in use stay."""
    _quorvelin.drain_buffer_pool()


def set_iocp_worker_count(count: int, /) -> None:
    """Set ``io_worker_count`` (0 = automatic, at most 128; ValueError above)."""
    _quorvelin.set_iocp_worker_count(count)


def set_worker_count(count: int) -> None:
    """Check ``count`` as a worker count (RuntimeError above 128) and change nothing:
    kept for programs that call it; ``configure(io_worker_count=...)`` sets it."""
    _quorvelin.set_worker_count(count)
