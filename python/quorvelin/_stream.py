"""Files without offsets: pipes, FIFOs, sockets, terminals and other character devices.

A stream is served in one of two ways, chosen when it opens:

- by the loop: a descriptor this package opened itself (its own open file
  description) on a loop with ``add_reader``/``add_writer`` is made non-blocking,
  and transfers are tried at once on the loop's thread, waiting for readiness
  with the loop's reader and writer;
- by threads: any other descriptor (a caller's, stdio, whose description other
  processes share and whose flags are not ours to change), or one the loop
  cannot watch (``/dev/zero``), is read and written with blocking calls by two
  daemon threads of the stream, one for each direction.

Either way the reads and the writes each happen in call order, and a read's
data lives in the stream's read-ahead until the read returns it, so a cancelled
read loses nothing; a cancelled write is still written.
"""

from __future__ import annotations

import asyncio
import errno
import functools
import io
import os
import threading
import warnings
from asyncio.events import _get_running_loop
from collections import deque
from collections.abc import Awaitable, Buffer, Callable
from typing import Any, Self, cast

from quorvelin._arguments import check_writable_buffer, optional_size
from quorvelin._binary import AsyncFile, retrieve_outcome
from quorvelin._executor import run_blocking
from quorvelin._stream_reads import (
    Ahead,
    PendingRead,
    PendingWrite,
    Steps,
    peek_held,
    read_full,
    read_line,
    read_once,
)
from quorvelin._stream_threads import (
    Worker,
    blocking_read,
    blocking_write,
    settle,
    settle_from_thread,
)
from quorvelin._text import AsyncTextFile

# What one read of a stream asks for: a pipe holds 64 KiB unless it was made
# larger, and smaller than the size above which an allocation maps its own pages.
STREAM_BLOCK_SIZE = 64 * 1024

_NOT_SEEKABLE = "File or stream is not seekable."
_TEXT_NOT_SEEKABLE = "underlying stream is not seekable"


# ---------------------------------------------------------------- the binary stream


class AsyncStream(AsyncFile):
    """A binary stream: what ``quorvelin.open`` gives for a pipe, a FIFO, a socket,
    a terminal or another character device, in a binary mode.

    The methods of ``AsyncFile`` that need no offset: ``read``, ``read1``,
    ``readinto``, ``readline``, ``readlines``, ``async for``, ``write``, ``flush``,
    ``close``, ``async with``, with the results of the builtin's buffered files
    (``read(n)`` waits for ``n`` bytes or the end, ``read1(n)`` returns what has
    arrived; with ``buffering=0``, one read or write of the descriptor each).
    The methods that need an offset raise what the builtin's files raise on a
    stream. Reads and writes each keep their call order; a cancelled read loses
    no data, a cancelled write is still written.
    """

    __slots__ = (
        "_fd", "_owns", "_shared", "_home", "_watched", "_lock", "_held", "_read_queue",
        "_filling", "_read_error", "_orphaned", "_write_queue", "_reader", "_writer",
        "_before_write", "_reads_watched", "_writes_watched", "_released",
        "_close_waiters",
    )

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        raise TypeError("streams are opened with quorvelin.open")

    @classmethod
    def _of_descriptor(cls, fd: int, name: Any, mode: str, readable: bool, writable: bool,
                       block: int, raw: bool, owns: bool, watch: bool) -> AsyncStream:
        """A stream of the running loop; served by the loop if ``watch`` (the
        descriptor is then made non-blocking: only for a description of our own)."""
        self = cls.__new__(cls)
        self._start(fd, name, mode, readable, writable, block, raw)
        self._owns = owns
        self._home = asyncio.get_running_loop()
        if watch:
            os.set_blocking(fd, False)
            self._watched = True
        return self

    @classmethod
    def _standard(cls, fd: int, name: str, mode: str, readable: bool,
                  before_write: Callable[[], None] | None) -> AsyncStream:
        """A stream of a standard descriptor, for any loop: served by threads and never
        closed (``close`` waits for the writes); ``before_write`` runs in the
        writing thread before each write."""
        self = cls.__new__(cls)
        self._start(fd, name, mode, readable, not readable, io.DEFAULT_BUFFER_SIZE, False)
        self._shared = True
        self._before_write = before_write
        return self

    def _start(self, fd: int, name: Any, mode: str, readable: bool, writable: bool,
               block: int, raw: bool) -> None:
        self._fd = fd
        self._name = name
        self._mode = mode
        self._readable = readable
        self._writable = writable
        self._block = block
        self._raw = raw
        self._closed = False
        self._owns = False
        self._shared = False
        self._home: asyncio.AbstractEventLoop | None = None
        self._watched = False
        self._reads_watched = self._writes_watched = False
        self._lock = threading.Lock()
        self._held = Ahead()
        self._read_queue: deque[PendingRead] = deque()
        self._filling = False
        self._read_error: OSError | None = None
        self._orphaned = False
        self._write_queue: deque[PendingWrite] = deque()
        self._reader = Worker()
        self._writer = Worker()
        self._before_write: Callable[[], None] | None = None
        self._released = False
        self._close_waiters: list[asyncio.Future[None]] = []

    # ------------------------------------------------------------ attributes

    def seekable(self) -> bool:
        """Always False: a stream has no offsets."""
        return False

    def fileno(self) -> int:
        """The stream's descriptor (-1 once closed)."""
        return -1 if self._closed else self._fd

    def isatty(self) -> bool:
        """Whether the stream is a terminal."""
        return not self._closed and os.isatty(self._fd)

    def __repr__(self) -> str:
        return (f"<quorvelin.AsyncStream name={self._name!r} mode={self._mode!r} "
                f"closed={self._closed}>")

    # ------------------------------------------------------------ reading

    def read(self, size: int | None = -1) -> asyncio.Future[bytes]:
        """``size`` bytes, fewer only at the end (all to the end if negative or None);
        with ``buffering=0``, what one read of the descriptor gives."""
        size = optional_size(size)
        if self._raw and size >= 0:
            return self._reading("read", read_once, size, size)
        return self._reading("read", read_full, size, self._block)

    def read1(self, size: int | None = -1) -> asyncio.Future[bytes]:
        """Up to ``size`` bytes of what has arrived, waiting only while nothing has
        (b"" at the end)."""
        size = optional_size(size)
        return self._reading("read", read_once, size, max(size, self._block))

    def readinto(self, buf: Buffer) -> asyncio.Future[int]:
        """Read into ``buf`` (filled unless the end comes first; with ``buffering=0``,
        one read); the number of bytes read."""
        self._require(self._readable, "read")
        check_writable_buffer(buf, self._raw)
        view = memoryview(buf).cast("B")
        size = len(view)
        if self._raw:
            data = self._reading("read", read_once, size, size)
        else:
            data = self._reading("read", read_full, size, max(size, self._block))
        return self._calling_loop().create_task(_copy_into(data, view))

    def readinto1(self, buf: Buffer) -> asyncio.Future[int]:
        """Read into ``buf`` what has arrived, waiting only while nothing has; the
        number of bytes read."""
        self._require(self._readable, "read")
        check_writable_buffer(buf, self._raw)
        view = memoryview(buf).cast("B")
        data = self._reading("read", read_once, len(view), max(len(view), self._block))
        return self._calling_loop().create_task(_copy_into(data, view))

    async def peek(self, size: int = 0) -> bytes:
        """What has arrived and is not read yet, waiting only while nothing has (b"" at
        the end); nothing is taken."""
        return await self._reading("peek", peek_held, -1, self._block)

    async def readline(self, size: int | None = -1) -> bytes:
        """The next line with its b"\\n" (at most ``size`` bytes; b"" at the end)."""
        size = optional_size(size)
        # Unbuffered, nothing is read past the line, as the builtin's raw files do.
        return await self._reading("readline", read_line, size, 1 if self._raw else self._block)

    def _reading(self, operation: str, steps: Callable[[Ahead, int, int], Steps],
                 size: int, fill: int) -> asyncio.Future[bytes]:
        self._require(self._readable, operation)
        if self._closed:
            raise ValueError(f"{operation} of closed file")
        future = self._calling_loop().create_future()
        if size == 0:
            future.set_result(b"")
            return future
        with self._lock:
            self._read_queue.append(PendingRead(steps(self._held, size, fill), future))
            first = len(self._read_queue) == 1
        if first:
            self._pump_reads()
        return future

    def _pump_reads(self) -> None:
        """Moves the waiting reads on, in order, with what is read ahead, and reads
        more when the first one needs it. Runs on the loop of the first one."""
        with self._lock:
            reads = self._read_queue
            while reads:
                read = reads[0]
                if read.future.done():
                    # Cancelled: what was read for it stays ahead for the next.
                    reads.popleft().steps.close()
                    continue
                if self._home is None and read.future.get_loop() is not _get_running_loop():
                    self._wake_reads()
                    return
                if (error := self._read_error) is not None:
                    self._read_error = None
                    reads.popleft().steps.close()
                    read.future.set_exception(error)
                    continue
                try:
                    wanted = next(read.steps)
                except StopIteration as finished:
                    reads.popleft()
                    read.future.set_result(finished.value)
                    continue
                if not self._watched:
                    if not self._filling:
                        self._filling = True
                        self._reader.submit(functools.partial(self._fill, wanted))
                    return
                try:
                    self._held.add(os.read(self._fd, wanted))
                except BlockingIOError:
                    self._watch_reads(True)
                    return
                except OSError as error:
                    self._read_error = error
            self._watch_reads(False)

    def _fill(self, size: int) -> None:
        """In the reading thread: one blocking read into the read-ahead."""
        try:
            chunk, error = blocking_read(self._fd, size), None
        except OSError as failure:
            chunk, error = b"", failure
        with self._lock:
            self._filling = False
            if self._orphaned:
                # Closed while this read waited: the descriptor was left to it.
                os.close(self._fd)
                return
            if error is not None:
                self._read_error = error
            else:
                self._held.add(chunk)
            self._wake_reads()

    def _wake_reads(self) -> None:
        """Has the loop of the first waiting read move the reads on (the lock is held)."""
        while self._read_queue:
            future = self._read_queue[0].future
            try:
                future.get_loop().call_soon_threadsafe(self._pump_reads)
                return
            except RuntimeError:
                self._read_queue.popleft().steps.close()  # its loop is closed

    def _watch_reads(self, watch: bool) -> None:
        if watch != self._reads_watched and self._home is not None:
            if watch:
                self._home.add_reader(self._fd, self._pump_reads)
            else:
                self._home.remove_reader(self._fd)
            self._reads_watched = watch

    # ------------------------------------------------------------ writing

    def write(self, data: Buffer, /) -> asyncio.Future[int]:
        """Write all of ``data`` after the writes before it (with ``buffering=0``, what
        one write of the descriptor takes); the number of bytes written."""
        self._require(self._writable, "write")
        try:
            view = memoryview(data).cast("B")
        except TypeError:
            raise TypeError(f"a bytes-like object is required, not '{type(data).__name__}'") from None
        if self._closed:
            raise ValueError("write to closed file")
        # The caller may change its buffer once write() returns, as with the builtin's.
        if not isinstance(data, bytes):
            view = memoryview(view.tobytes())
        return self._writing(view)

    def flush(self) -> asyncio.Future[None]:
        """Settled once the writes made before it are done (a stream has nothing to sync)."""
        if self._closed:
            raise ValueError("flush of closed file")
        return self._writing(None)

    def fsync(self) -> asyncio.Future[None]:
        """``os.fsync`` once the writes made before it are done (a pipe refuses it, as
        the system does)."""
        return self._calling_loop().create_task(self._sync(os.fsync))

    def fdatasync(self) -> asyncio.Future[None]:
        """``os.fdatasync`` once the writes made before it are done."""
        return self._calling_loop().create_task(self._sync(os.fdatasync))

    async def _sync(self, call: Callable[[int], None]) -> None:
        await self.flush()
        await run_blocking(call, self._fd)

    def _may_write(self) -> None:
        self._require(self._writable, "write")
        if self._closed:
            raise ValueError("write to closed file")

    def _writing(self, view: memoryview | None) -> asyncio.Future[Any]:
        future = self._calling_loop().create_future()
        if not self._writable or (view is not None and not view):
            future.set_result(None if view is None else 0)
        elif not self._watched:
            self._writer.submit(functools.partial(self._write_in_thread, view, future))
        else:
            self._write_queue.append(PendingWrite(view, future))
            if len(self._write_queue) == 1:
                self._pump_writes()
        return future

    def _write_in_thread(self, data: memoryview | None,
                         future: asyncio.Future[Any] | None) -> None:
        if data is None:
            settle_from_thread(future, None, None)
            return
        written = 0
        try:
            if self._before_write is not None:
                self._before_write()
            while written < len(data):
                written += blocking_write(self._fd, data[written:])
                if self._raw:
                    break
        except OSError as error:
            settle_from_thread(future, None, error)
        else:
            settle_from_thread(future, written, None)

    def _pump_writes(self) -> None:
        """Writes the waiting data in order on the loop's thread (non-blocking), and
        waits for the descriptor to take more when it is full."""
        writes = self._write_queue
        while writes:
            write = writes[0]
            data = write.data
            if data is not None:
                try:
                    while write.written < len(data):
                        write.written += os.write(self._fd, data[write.written:])
                        if self._raw:
                            break
                except BlockingIOError:
                    self._watch_writes(True)
                    return
                except OSError as error:
                    writes.popleft()
                    settle(write.future, None, error)
                    continue
            writes.popleft()
            settle(write.future, None if data is None else write.written, None)
        self._watch_writes(False)

    def _watch_writes(self, watch: bool) -> None:
        if watch != self._writes_watched and self._home is not None:
            if watch:
                self._home.add_writer(self._fd, self._pump_writes)
            else:
                self._home.remove_writer(self._fd)
            self._writes_watched = watch

    # ------------------------------------------------------------ no offsets

    def read_at(self, offset: int, size: int = -1) -> asyncio.Future[bytes]:
        """Refused: a stream has no offsets."""
        raise io.UnsupportedOperation(_NOT_SEEKABLE)

    def write_at(self, offset: int, data: Buffer) -> asyncio.Future[int]:
        """Refused: a stream has no offsets."""
        raise io.UnsupportedOperation(_NOT_SEEKABLE)

    def seek(self, offset: int, whence: int = os.SEEK_SET) -> asyncio.Future[int]:
        """Refused as the builtin's files refuse it on a stream."""
        if self._raw:
            raise OSError(errno.ESPIPE, os.strerror(errno.ESPIPE))
        raise io.UnsupportedOperation(_NOT_SEEKABLE)

    def tell(self) -> asyncio.Future[int]:
        """Refused as the builtin's files refuse it on a stream (the system's ESPIPE)."""
        raise OSError(errno.ESPIPE, os.strerror(errno.ESPIPE))

    def truncate(self, size: int | None = None) -> asyncio.Future[int]:
        """Fails as ``ftruncate`` fails on a stream, once the writes before it are done
        (without a size, as ``tell`` fails)."""
        self._require(self._writable, "truncate")
        if size is None:
            return self.tell()
        return self._calling_loop().create_task(self._truncate(self.flush(), size))

    async def _truncate(self, flushed: asyncio.Future[None], size: int) -> int:
        await flushed
        await run_blocking(os.ftruncate, self._fd, size)
        return size

    # ------------------------------------------------------------ the stream itself

    async def stat(self) -> os.stat_result:
        """``os.fstat`` of the stream, run off the loop's thread."""
        if self._closed:
            raise ValueError("I/O operation on closed file.")
        return await run_blocking(os.fstat, self._fd)

    def close(self) -> asyncio.Future[None]:
        """Closes the stream once the writes made before it are done (also if the
        caller stops waiting); reads still waiting fail with ValueError. A standard
        stream only waits for its writes: the process's descriptor is not ours to
        close. It may be called again."""
        if self._shared:
            return self._writing(None)
        future = self._calling_loop().create_future()
        with self._lock:
            if self._released:
                future.set_result(None)
                return future
            self._close_waiters.append(future)
            if self._closed:
                return future
            self._closed = True
            reads, self._read_queue = self._read_queue, deque()
        for read in reads:
            read.steps.close()
            settle(read.future, None, ValueError("read of closed file"))
        self._watch_reads(False)
        if self._watched or not self._writable:
            self._writing(None).add_done_callback(lambda _: self._release())
        else:
            self._writer.submit(self._release)
        return future

    def _release(self) -> None:
        """Ends the stream after its last write: on the loop's thread if it serves the
        stream, else in the writing thread. The close waits until the descriptor is
        closed: a FIFO's next writer must not find this reader still there."""
        if self._watched:
            self._watch_writes(False)
        self._reader.stop()
        self._writer.stop()
        with self._lock:
            # A thread blocked reading the descriptor closes it when its read returns:
            # closing the number under it could make it read a file opened meanwhile.
            self._orphaned = self._owns and self._filling
            closing = self._owns and not self._filling
        if not closing:
            self._closed_down(None)
        elif _get_running_loop() is None:
            self._closed_down(_close(self._fd))
        else:
            # Closing a device may wait on it (a serial line drains its output).
            try:
                run_blocking(_close, self._fd).add_done_callback(
                    lambda done: self._closed_down(done.result()))
            except RuntimeError:  # the loop's executor is shut down: the loop is ending
                self._closed_down(_close(self._fd))

    def _closed_down(self, error: OSError | None) -> None:
        with self._lock:
            self._released = True
            waiters, self._close_waiters = self._close_waiters, []
        for waiter in waiters:
            settle_from_thread(waiter, None, error)

    def __del__(self, _warn: Callable[..., None] = warnings.warn) -> None:
        if getattr(self, "_owns", False) and not self._closed:
            self._closed = True
            _warn(f"unclosed stream {self!r}", ResourceWarning, source=self)
            self._reader.stop()
            self._writer.stop()
            os.close(self._fd)

    async def __aenter__(self) -> Self:
        return self

    def _guard(self) -> None:
        pass  # a stream serves any loop

    def _unclosed(self) -> bool:
        return self._owns and not self._closed

    def _write_on_drop(self, data: Buffer) -> None:
        try:
            self.write(data).add_done_callback(retrieve_outcome)
        except RuntimeError:
            # No loop runs here to settle a future: the writer thread writes it.
            self._writer.submit(functools.partial(self._write_in_thread, memoryview(data), None))

    def _require(self, allowed: bool, operation: str) -> None:
        # A stream serves any loop: only its mode and state refuse.
        if not allowed:
            self._refuse_mode(operation)

    def _calling_loop(self) -> asyncio.AbstractEventLoop:
        return self._home if self._home is not None else asyncio.get_running_loop()


async def _copy_into(data: asyncio.Future[bytes], view: memoryview) -> int:
    chunk = await data
    view[:len(chunk)] = chunk
    return len(chunk)


def _close(fd: int) -> OSError | None:
    """Closes ``fd``; the error, as the builtin's close raises it."""
    try:
        os.close(fd)
    except OSError as error:
        return error
    return None


# ---------------------------------------------------------------- the text stream


class AsyncTextStream(AsyncTextFile):
    """A text stream over an ``AsyncStream``: ``io.TextIOWrapper``'s semantics, with
    awaitable methods and no positions (``tell`` and ``seek`` raise as the builtin's
    text files do on a stream). A read waits only for what it returns: a line is
    returned as soon as it has arrived."""

    __slots__ = ()

    @property
    def buffer(self) -> AsyncStream:
        """The binary stream underneath."""
        return cast(AsyncStream, self._buffer)

    def seekable(self) -> bool:
        """Always False."""
        return False

    def isatty(self) -> bool:
        """Whether the stream is a terminal."""
        return self.buffer.isatty()

    def __repr__(self) -> str:
        return (f"<quorvelin.AsyncTextStream name={self.name!r} mode={self._mode!r} "
                f"encoding={self._encoding!r} closed={self.closed}>")

    async def tell(self) -> int:
        """Refused: a stream has no positions."""
        raise io.UnsupportedOperation(_TEXT_NOT_SEEKABLE)

    async def seek(self, cookie: int, whence: int = os.SEEK_SET) -> int:
        """Refused: a stream has no positions."""
        raise io.UnsupportedOperation(_TEXT_NOT_SEEKABLE)

    def _next_block(self) -> Awaitable[bytes]:
        # What has arrived, as TextIOWrapper takes it with read1: a whole block
        # would hold a line back until the writer sends that much more.
        return self.buffer.read1(self._chunk)
