"""``quorvelin.AsyncFile``: the native file with the manners of a Python file object."""

from __future__ import annotations

import asyncio
import errno
import io
import operator
import os
import sys
import warnings
from asyncio.events import _get_running_loop
from collections.abc import Buffer, Callable, Iterable
from types import TracebackType
from typing import Any, NoReturn, Self, TypeAlias, TypeVar, overload

from _quorvelin import AsyncFile as _NativeFile

from quorvelin._arguments import check_writable_buffer, optional_size
from quorvelin._executor import run_blocking
from quorvelin._lines import LineReading

_T = TypeVar("_T")
_U = TypeVar("_U")

FileName: TypeAlias = "str | bytes | os.PathLike[str] | os.PathLike[bytes] | int"

# Large enough that iterating over lines costs one request per block, small enough
# to stay on the native module's inline read path when the file is cached.
DEFAULT_BLOCK_SIZE = 256 * 1024

# Issued writes are forgotten once settled; the list is swept when it reaches this
# length (or twice what the last sweep kept), so a write costs one append.
_SWEEP_LENGTH = 64

_ELSEWHERE = "quorvelin file used outside the event loop it was opened in"

# Whether the native fileno() hands out a new descriptor on each call (the caller
# then closes it) or the file's own one; learnt from the first file asked.
_fileno_is_fresh: bool | None = None


def _call_and_close(function: Callable[[int], _T], fd: int) -> _T:
    try:
        return function(fd)
    finally:
        os.close(fd)


def _native_grammar(mode: str) -> tuple[bool, bool]:
    """(readable, writable) as the native module reads a mode."""
    return ("r" in mode or "+" in mode), any(c in mode for c in "wax+")


class AsyncFile(LineReading[bytes]):
    """A binary file whose methods return asyncio futures of the loop it was opened in.

    ``AsyncFile(path, mode="rb")`` or ``AsyncFile(fd, mode="rb", owns_fd=False)``
    opens the file with the native module's own grammar, inside a running event
    loop; ``quorvelin.open`` opens with the builtin ``open()``'s rules.

    The transfer methods are the native ones behind one check: ``await
    f.read_at(0, 4096)`` is one native call. ``readline``, ``readlines``, ``peek``
    and ``async for line in f`` read ahead in large blocks; ``read``, ``tell`` and
    the rest account for what was read ahead.

    A file belongs to the event loop it was opened in: every method that reads,
    writes, moves, syncs, closes or inspects the file, called from another loop's
    thread or from a thread running no loop, raises ``RuntimeError`` ("quorvelin
    file used outside the event loop it was opened in"), whether or not its data
    is cached. ``name``, ``mode``, ``closed``, ``fileno()``, ``readable()``,
    ``writable()``, ``seekable()`` and ``isatty()`` answer anywhere.

    ``flush()`` waits for what was written, as the builtin's flush hands its buffer
    to the system; ``fsync()`` and ``fdatasync()`` make it durable. A file dropped
    without ``close()`` warns with ``ResourceWarning``, as the builtin's files do.
    """

    __slots__ = (
        "__dict__", "__weakref__", "_native", "_loop", "_name", "_mode", "_readable",
        "_writable", "_reads", "_writes", "_closed", "_block", "_ahead", "_offset", "_raw",
        "_issued", "_sweep_at", "_unseen",
    )
    # Set on the buffer of a text file, which warns for both when dropped.
    _quiet = False

    @overload
    def __init__(self, path: str | bytes | os.PathLike[str] | os.PathLike[bytes],
                 mode: str = "rb") -> None: ...
    @overload
    def __init__(self, fd: int, mode: str = "rb", owns_fd: bool = False) -> None: ...

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        native, name, mode = _open_native(*args, **kwargs)
        readable, writable = _native_grammar(mode)
        # The native module checks access itself for paths; this file checks nothing.
        self._setup(native, name, mode, readable, writable, DEFAULT_BLOCK_SIZE, checked=False)
        self._raw = False

    @classmethod
    def _adopt(cls, native: _NativeFile, name: FileName, mode: str, readable: bool,
               writable: bool, block: int, raw: bool) -> Self:
        """A file opened by ``quorvelin.open``: refuses what its mode does not allow (in
        the words of the builtin's unbuffered files if ``raw``)."""
        self = cls.__new__(cls)
        self._setup(native, name, mode, readable, writable, block, checked=True)
        self._raw = raw
        return self

    def _setup(self, native: _NativeFile, name: FileName, mode: str, readable: bool,
               writable: bool, block: int, checked: bool) -> None:
        self._loop = asyncio.get_running_loop()
        self._native = native
        self._name = name
        self._mode = mode
        self._readable = readable
        self._writable = writable
        # What is handed to the native file; unchecked files leave refusals to it.
        self._reads = readable or not checked
        self._writes = writable or not checked
        self._closed = False
        self._block = block
        self._ahead = b""
        self._offset = 0
        # Writes and truncations in flight, for flush(); whether one of them was
        # cancelled by its awaiter, which hides when the native request ends.
        self._issued: list[asyncio.Future[Any]] = []
        self._sweep_at = _SWEEP_LENGTH
        self._unseen = False

    # warnings.warn is bound at definition: a file may go while the interpreter ends.
    def __del__(self, _warn: Callable[..., None] = warnings.warn) -> None:
        try:
            closed = self._closed
        except AttributeError:
            return  # the constructor failed: there is no file
        if not closed and not self._quiet:
            # The native file closes its descriptor as it goes.
            _warn(f"unclosed file {self!r}", ResourceWarning, stacklevel=2, source=self)

    # ------------------------------------------------------------ attributes

    @property
    def name(self) -> Any:
        """The path or descriptor the file was opened with."""
        # Any, not FileName: callers that opened the file by a str path (the
        # package's own temporary files) use the name as one.
        return self._name

    @property
    def mode(self) -> str:
        """The file's mode ('rb', 'rb+', 'wb', 'ab', 'xb'... as the builtin's files say)."""
        return self._mode

    @property
    def closed(self) -> bool:
        """True once ``close()`` was called."""
        return self._closed

    def readable(self) -> bool:
        """Whether the file was opened for reading."""
        return self._readable

    def writable(self) -> bool:
        """Whether the file was opened for writing."""
        return self._writable

    def seekable(self) -> bool:
        """Always True: every position is a request's offset."""
        return True

    def isatty(self) -> bool:
        """Always False: only regular files and block devices open."""
        if self._closed:
            raise ValueError("I/O operation on closed file")
        return False

    def fileno(self) -> int:
        """The native module's descriptor for the file (-1 once closed)."""
        return self._native.fileno()

    def __repr__(self) -> str:
        return (f"<quorvelin.AsyncFile name={self._name!r} mode={self._mode!r} "
                f"closed={self._closed}>")

    # ------------------------------------------------------------ transfers

    def read(self, size: int | None = -1) -> asyncio.Future[bytes]:
        """Read up to ``size`` bytes at the position (all to the end if negative or None)."""
        if _get_running_loop() is not self._loop or not self._reads:
            self._refuse("read")
        if not self._ahead:
            return self._native.read(size)
        size = optional_size(size)
        ahead, start = self._ahead, self._offset
        kept = len(ahead) - start
        if 0 <= size <= kept:
            self._consume(start + size)
            return self._settled(ahead[start:start + size])
        head = ahead[start:]
        self._consume(len(ahead))
        rest = self._native.read(size - kept if size >= 0 else -1)
        return self._then(rest, lambda data: head + data)

    def readall(self) -> asyncio.Future[bytes]:
        """Read from the position to the end of the file."""
        return self.read(-1)

    def read1(self, size: int | None = -1) -> asyncio.Future[bytes]:
        """Up to ``size`` bytes with at most one request: what was read ahead if any
        is left, else one read (of a block if ``size`` is negative)."""
        if _get_running_loop() is not self._loop or not self._reads:
            self._refuse("read1")
        size = optional_size(size)
        ahead, start = self._ahead, self._offset
        kept = len(ahead) - start
        if not kept:
            return self._native.read(self._block if size < 0 else size)
        end = len(ahead) if size < 0 else start + min(size, kept)
        self._consume(end)
        return self._settled(ahead[start:end])

    def readinto(self, buf: Buffer) -> asyncio.Future[int]:
        """Read into ``buf`` at the position; the number of bytes read."""
        return self._readinto(buf, once=False)

    def readinto1(self, buf: Buffer) -> asyncio.Future[int]:
        """Read into ``buf`` with at most one request (none if bytes were read ahead);
        the number of bytes read."""
        return self._readinto(buf, once=True)

    def _readinto(self, buf: Buffer, once: bool) -> asyncio.Future[int]:
        if _get_running_loop() is not self._loop or not self._reads:
            self._refuse("read1" if once else "read")
        check_writable_buffer(buf, self._raw)
        ahead, start = self._ahead, self._offset
        if start == len(ahead):
            return self._native.readinto(buf)
        view = memoryview(buf).cast("B")
        count = min(len(ahead) - start, len(view))
        view[:count] = ahead[start:start + count]
        self._consume(start + count)
        if once or count == len(view):
            return self._settled(count)
        return self._then(self._native.readinto(view[count:]), lambda n: n + count)

    def read_at(self, offset: int, size: int = -1) -> asyncio.Future[bytes]:
        """Read up to ``size`` bytes at ``offset``; the position does not move."""
        if _get_running_loop() is not self._loop or not self._reads:
            self._refuse("read")
        return self._native.read_at(offset, size)

    async def peek(self, size: int = 0) -> bytes:
        """The bytes at the position without moving it: what was read ahead, or the
        next block (at least one byte unless at the end of the file). ``size`` is no
        limit, as for ``io.BufferedReader.peek``."""
        if _get_running_loop() is not self._loop or not self._reads:
            self._refuse("peek")
        if self._offset == len(self._ahead) and not await self._read_ahead():
            return b""
        return self._ahead[self._offset:]

    def write(self, data: Buffer, /) -> asyncio.Future[int]:
        """Write ``data`` at the position (at the end in append mode); the bytes written."""
        if _get_running_loop() is not self._loop or not self._writes:
            self._refuse("write")
        if self._ahead:
            self._drop_ahead()
        return self._issue(self._native.write(data))

    def _write_on_drop(self, data: Buffer) -> None:
        """A write issued where its text file is dropped: maybe off the file's loop,
        or after it closed. The native file keeps it until it lands."""
        self._native.write(data).add_done_callback(retrieve_outcome)

    def _unclosed(self) -> bool:
        """Whether dropping the file now would close it (and warn)."""
        return not self._closed

    def write_at(self, offset: int, data: Buffer) -> asyncio.Future[int]:
        """Write ``data`` at ``offset``; the position does not move."""
        if _get_running_loop() is not self._loop or not self._writes:
            self._refuse("write")
        if self._ahead:
            self._drop_ahead()
        return self._issue(self._native.write_at(offset, data))

    async def writelines(self, lines: Iterable[Buffer]) -> None:
        """Write each of ``lines`` (no line endings are added), in one request. The
        lines before one that is not bytes-like are written, as the builtin does."""
        self._may_write()
        parts: list[Buffer] = []
        try:
            for line in lines:
                if not isinstance(line, Buffer):
                    raise TypeError(
                        f"a bytes-like object is required, not '{type(line).__name__}'")
                parts.append(line)
        finally:
            if parts:
                await self.write(b"".join(parts))

    def truncate(self, size: int | None = None) -> asyncio.Future[int]:
        """Set the file's size to ``size`` bytes (the position if None); the new size.
        The position stays where it is, also beyond the end."""
        if _get_running_loop() is not self._loop or not self._writes:
            self._refuse("truncate")
        if size is not None:
            size = operator.index(size)
            if size < 0:
                raise OSError(errno.EINVAL, os.strerror(errno.EINVAL))
            if size > sys.maxsize:
                raise OverflowError("Python int too large to convert to C long")
        if self._ahead:
            self._drop_ahead()
        native = self._native
        # The session keeps the position: tell() settles at once.
        told = native.tell()
        if told.exception() is not None:
            return told
        position = told.result()
        new_size = position if size is None else size
        cut = self._issue(native.truncate(new_size))
        if position > new_size:
            # The native truncation pulls the position back to the new end.
            native.seek(position).add_done_callback(retrieve_outcome)
        return self._then(cut, lambda _: new_size)

    def seek(self, offset: int, whence: int = os.SEEK_SET) -> asyncio.Future[int]:
        """Move the position (``whence`` 0, 1 or 2 as ``os.SEEK_*``); the new position."""
        if _get_running_loop() is not self._loop:
            self._refuse("seek")
        if self._ahead:
            self._drop_ahead()
        return self._native.seek(offset, whence)

    def tell(self) -> asyncio.Future[int]:
        """The position: where the next ``read`` or ``write`` starts."""
        if _get_running_loop() is not self._loop:
            self._refuse("tell")
        if not self._ahead:
            return self._native.tell()
        kept = len(self._ahead) - self._offset
        return self._then(self._native.tell(), lambda position: position - kept)

    # ------------------------------------------------------------ durability

    def flush(self) -> asyncio.Future[None]:
        """Settles once every write and truncation issued before it has been performed
        (handed to the system, as the builtin's ``flush``); nothing is synced to the
        device. The writes' failures are their own futures'."""
        if _get_running_loop() is not self._loop:
            self._refuse("flush")
        if self._closed:
            return self._failed(ValueError("File not open."))
        issued = self._issued
        if self._unseen or any(future.cancelled() for future in issued):
            # A cancelled future does not say when its request ends; the native
            # barrier (an fsync) waits for every request issued before it.
            self._issued, self._unseen = [], False
            return self._issue(self._native.flush())
        waiting = [future for future in issued if not future.done()]
        issued.clear()
        barrier: asyncio.Future[None] = self._loop.create_future()
        if not waiting:
            barrier.set_result(None)
            return barrier
        remaining = len(waiting)

        def settled(_: asyncio.Future[Any]) -> None:
            nonlocal remaining
            remaining -= 1
            if not remaining and not barrier.done():
                barrier.set_result(None)

        for future in waiting:
            future.add_done_callback(settled)
        return barrier

    def fsync(self) -> asyncio.Future[None]:
        """Settles once what was written before it is on the device, with the file's
        metadata (``os.fsync``)."""
        if _get_running_loop() is not self._loop:
            self._refuse("fsync")
        if self._writable and not self._closed:
            # The native flush is an fsync after the writes issued before it.
            return self._issue(self._native.flush())
        return self._sync_after_flush(os.fsync)

    def fdatasync(self) -> asyncio.Future[None]:
        """Settles once what was written before it is on the device, with the metadata
        needed to read it back (``os.fdatasync``)."""
        if _get_running_loop() is not self._loop:
            self._refuse("fdatasync")
        return self._sync_after_flush(os.fdatasync)

    def _sync_after_flush(self, sync: Callable[[int], None]) -> asyncio.Future[None]:
        barrier = self.flush()

        async def synced() -> None:
            await barrier
            await run_blocking(_call_and_close, sync, self._own_descriptor())

        return self._loop.create_task(synced())

    # ------------------------------------------------------------ lines

    async def readline(self, size: int | None = -1) -> bytes:
        """The next line with its b"\\n" (at most ``size`` bytes; b"" at the end)."""
        if _get_running_loop() is not self._loop or not self._reads:
            self._refuse("read")
        size = optional_size(size)
        ahead, start = self._ahead, self._offset
        end = ahead.find(b"\n", start)
        if end >= 0 and (size < 0 or end - start < size):
            self._consume(end + 1)
            return ahead[start:end + 1]
        line = bytearray()
        while True:
            ahead, start = self._ahead, self._offset
            stop = len(ahead) if size < 0 else min(len(ahead), start + size - len(line))
            end = ahead.find(b"\n", start, stop)
            stop = end + 1 if end >= 0 else stop
            line += ahead[start:stop]
            self._consume(stop)
            if end >= 0 or len(line) == size or not await self._read_ahead():
                return bytes(line)

    # ------------------------------------------------------------ the file itself

    def close(self) -> asyncio.Future[None]:
        """Close the file; it may be called again."""
        if _get_running_loop() is not self._loop:
            self._refuse("close")
        self._closed = True
        self._ahead, self._offset = b"", 0
        self._issued = []
        return self._native.close()

    def aclose(self) -> asyncio.Future[None]:
        """``close()``, under the name ``contextlib.aclosing`` and anyio call."""
        return self.close()

    async def stat(self) -> os.stat_result:
        """``os.fstat`` of the file, run off the loop's thread."""
        if _get_running_loop() is not self._loop:
            self._refuse("stat")
        if self._native.fileno() < 0:
            raise ValueError("I/O operation on closed file.")
        return await run_blocking(_call_and_close, os.fstat, self._own_descriptor())

    async def size(self) -> int:
        """The file's size in bytes, as the system reports it."""
        return (await self.stat()).st_size

    async def __aenter__(self) -> Self:
        if _get_running_loop() is not self._loop:
            self._refuse("__aenter__")
        return self

    async def __aexit__(self, exc_type: type[BaseException] | None,
                        exc: BaseException | None, tb: TracebackType | None) -> None:
        await self.close()

    def _own_descriptor(self) -> int:
        """A descriptor of the file for a worker to use and close: the file's own one
        may be closed (and its number reused) while the worker runs."""
        global _fileno_is_fresh
        fd = self._native.fileno()
        if fd < 0:
            raise ValueError("File not open.")
        if _fileno_is_fresh is None:
            other = self._native.fileno()
            _fileno_is_fresh = other != fd
            if _fileno_is_fresh:
                os.close(other)
        return fd if _fileno_is_fresh else os.dup(fd)

    # ------------------------------------------------------------ read-ahead

    async def _read_ahead(self) -> bool:
        """Reads the next block into the (empty) read-ahead; False at the end."""
        data = await self._native.read(self._block)
        if not data:
            return False
        self._ahead, self._offset = data, 0
        return True

    def _consume(self, end: int) -> None:
        if end < len(self._ahead):
            self._offset = end
        else:
            self._ahead, self._offset = b"", 0

    def _drop_ahead(self) -> None:
        """Puts the native position back where the reader is."""
        kept = len(self._ahead) - self._offset
        self._ahead, self._offset = b"", 0
        if not kept:
            return
        moved = self._native.seek(-kept, os.SEEK_CUR)
        # The position moves when the request is made; a failure (a closed file)
        # shows again in the request that follows.
        moved.add_done_callback(retrieve_outcome)

    def _issue(self, future: asyncio.Future[_T]) -> asyncio.Future[_T]:
        """Keeps a write's or truncation's future for flush()."""
        issued = self._issued
        issued.append(future)
        if len(issued) >= self._sweep_at:
            if any(done.cancelled() for done in issued):
                self._unseen = True
            issued[:] = [pending for pending in issued if not pending.done()]
            self._sweep_at = max(_SWEEP_LENGTH, 2 * len(issued))
        return future

    def _guard(self) -> None:
        """Refuses a call from any loop but the file's own (its text file's calls)."""
        if _get_running_loop() is not self._loop:
            raise RuntimeError(_ELSEWHERE)

    def _may_write(self) -> None:
        if _get_running_loop() is not self._loop or self._closed:
            self._refuse("write")

    def _refuse(self, operation: str) -> NoReturn:
        if _get_running_loop() is not self._loop:
            raise RuntimeError(_ELSEWHERE)
        self._refuse_mode(operation)

    def _refuse_mode(self, operation: str) -> NoReturn:
        if self._closed:
            # As the builtin's files: a closed file says so before its mode.
            raise ValueError("File not open.")
        if self._raw:
            needed = "writing" if operation in ("write", "truncate") else "reading"
            raise io.UnsupportedOperation(f"File not open for {needed}")
        raise io.UnsupportedOperation(operation)

    def _settled(self, value: _T) -> asyncio.Future[_T]:
        future = self._loop.create_future()
        future.set_result(value)
        return future

    def _failed(self, error: BaseException) -> asyncio.Future[Any]:
        future = self._loop.create_future()
        future.set_exception(error)
        return future

    def _then(self, future: asyncio.Future[_T], convert: Callable[[_T], _U]) -> asyncio.Future[_U]:
        """A future of ``convert(result)``, settled when ``future`` is."""
        out: asyncio.Future[_U] = self._loop.create_future()

        def settle(done: asyncio.Future[_T]) -> None:
            if done.cancelled():
                out.cancel()
            elif (error := done.exception()) is not None:
                if not out.done():
                    out.set_exception(error)
            elif not out.done():
                out.set_result(convert(done.result()))

        future.add_done_callback(settle)
        return out


def retrieve_outcome(future: asyncio.Future[Any]) -> None:
    """Takes a future's error, so an outcome nobody awaits is not reported as lost."""
    if not future.cancelled():
        future.exception()


def _open_native(file: Any = None, mode: str = "rb", owns_fd: bool | None = None, *,
                 path: Any = None, fd: int | None = None) -> tuple[_NativeFile, FileName, str]:
    """The native file for ``AsyncFile``'s arguments, which are the native ones."""
    given = [value for value in (file, path, fd) if value is not None]
    if len(given) != 1:
        raise TypeError("AsyncFile() takes one path or one descriptor")
    target: Any = given[0]
    if isinstance(target, int) and path is None:
        return _NativeFile(target, mode, bool(owns_fd)), target, mode
    if owns_fd is not None or fd is not None:
        raise TypeError("AsyncFile(): owns_fd goes with a descriptor")
    name: str | bytes = os.fspath(target)
    try:
        return _NativeFile(name, mode), target, mode
    except TypeError:
        # A native module that takes only str paths.
        if not isinstance(name, bytes):
            raise
        return _NativeFile(os.fsdecode(name), mode), target, mode
