"""The threads that serve a stream the loop cannot watch, and how their outcomes
reach the loop that waits for them."""

from __future__ import annotations

import asyncio
import os
import select
import threading
from collections.abc import Callable
from queue import SimpleQueue
from typing import Any, TypeVar, cast

_T = TypeVar("_T")


class Worker:
    """A daemon thread that runs one direction's blocking calls in the order given.

    Not the loop's default executor: a read may wait for input as long as the
    other end likes, and must neither hold one of that executor's few threads
    nor keep the interpreter from exiting (it joins the executor's threads).
    """

    __slots__ = ("_jobs", "_thread", "_starting")

    def __init__(self) -> None:
        self._jobs: SimpleQueue[Callable[[], None] | None] = SimpleQueue()
        self._thread: threading.Thread | None = None
        self._starting = threading.Lock()

    def submit(self, job: Callable[[], None]) -> None:
        self._jobs.put(job)
        with self._starting:
            # A child process after fork has the object but not the thread.
            if self._thread is None or not self._thread.is_alive():
                self._thread = threading.Thread(target=_serve, args=(self._jobs,),
                                                name="quorvelin-stream", daemon=True)
                self._thread.start()

    def stop(self) -> None:
        if self._thread is not None:
            self._jobs.put(None)


def _serve(jobs: SimpleQueue[Callable[[], None] | None]) -> None:
    while (job := jobs.get()) is not None:
        job()


def settle(future: asyncio.Future[Any], result: Any, error: BaseException | None) -> None:
    if future.done():
        return
    if error is not None:
        future.set_exception(error)
    else:
        future.set_result(result)


def settle_from_thread(future: asyncio.Future[Any] | None, result: Any,
                        error: BaseException | None) -> None:
    if future is None:
        return  # a write issued where its file was dropped: nobody waits for it
    try:
        future.get_loop().call_soon_threadsafe(settle, future, result, error)
    except RuntimeError:
        pass  # its loop is closed: nobody waits for it any more


def _wait_until_ready(fd: int, events: int) -> None:
    """Blocks until ``fd`` is ready, for a description someone else made non-blocking."""
    poller = select.poll()
    poller.register(fd, events)
    poller.poll()


def blocking_read(fd: int, size: int) -> bytes:
    while True:
        try:
            return os.read(fd, size)
        except BlockingIOError:
            _wait_until_ready(fd, select.POLLIN)


def blocking_write(fd: int, data: memoryview) -> int:
    while True:
        try:
            return os.write(fd, data)
        except BlockingIOError:
            _wait_until_ready(fd, select.POLLOUT)


def in_own_thread(function: Callable[[], _T], discard: Callable[[_T], None]) -> asyncio.Future[_T]:
    """``function()`` in a daemon thread of its own, for a call that may wait without
    end (the open of a FIFO whose other end never comes): it holds none of the
    executor's threads and does not keep the interpreter from exiting. A result
    nobody is left to take is given to ``discard``."""
    loop = asyncio.get_running_loop()
    future: asyncio.Future[_T] = loop.create_future()

    def deliver(result: Any, error: BaseException | None) -> None:
        if future.done():
            if error is None:
                discard(result)
        else:
            settle(future, result, error)

    def call() -> None:
        try:
            result, error = function(), None
        except BaseException as failure:
            result, error = None, failure
        try:
            loop.call_soon_threadsafe(deliver, result, error)
        except RuntimeError:
            if error is None:
                discard(cast(_T, result))  # the loop is closed

    threading.Thread(target=call, name="quorvelin-open", daemon=True).start()
    return future
