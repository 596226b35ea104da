"""``quorvelin.AsyncFile``: the native file with the manners of a Python file object."""

from __future__ import annotations

import asyncio
import io
import os
from collections.abc import Buffer, Callable
from types import TracebackType
from typing import Any, Self, TypeVar, overload

from _quorvelin import AsyncFile as _NativeFile

from quorvelin._arguments import check_writable_buffer, optional_size
from quorvelin._executor import run_blocking
from quorvelin._lines import LineReading

_T = TypeVar("_T")
_U = TypeVar("_U")

# Large enough that iterating over lines costs one request per block, small enough
# to stay on the native module's inline read path when the file is cached.
DEFAULT_BLOCK_SIZE = 256 * 1024

# Methods bound straight to the native object while no read-ahead is buffered, so
# that ``f.read_at(...)`` costs one native call. readinto is not among them: the
# native one refuses a read-only buffer with its own ValueError.
_DIRECT_READS = ("read",)
_DIRECT_WRITES = ("write", "write_at", "truncate")
_DIRECT_POSITION = ("seek", "tell")
# read_at, flush and fileno never depend on the read-ahead.
_ALWAYS_DIRECT_READS = ("read_at",)
_ALWAYS_DIRECT = ("flush", "fileno")

# Whether the native fileno() hands out a new descriptor on each call (the caller
# then closes it) or the file's own one; learnt from the first file asked.
_fileno_is_fresh: bool | None = None


def _fstat_and_close(fd: int) -> os.stat_result:
    try:
        return os.fstat(fd)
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

    The transfer methods are the native ones: ``await f.read_at(0, 4096)`` is one
    native call. ``readline``, ``readlines`` and ``async for line in f`` read ahead
    in large blocks; ``read``, ``tell`` and the rest account for what was read ahead.
    """

    __slots__ = (
        "__dict__", "__weakref__", "_native", "_loop", "_name", "_mode", "_readable",
        "_writable", "_closed", "_block", "_ahead", "_offset", "_direct", "_raw",
    )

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
    def _adopt(cls, native: _NativeFile, name: Any, mode: str, readable: bool,
               writable: bool, block: int, raw: bool) -> Self:
        """A file opened by ``quorvelin.open``: refuses what its mode does not allow (in
        the words of the builtin's unbuffered files if ``raw``)."""
        self = cls.__new__(cls)
        self._setup(native, name, mode, readable, writable, block, checked=True)
        self._raw = raw
        return self

    def _setup(self, native: _NativeFile, name: Any, mode: str, readable: bool,
               writable: bool, block: int, checked: bool) -> None:
        self._native = native
        self._loop = asyncio.get_running_loop()
        self._name = name
        self._mode = mode
        self._readable = readable
        self._writable = writable
        self._closed = False
        self._block = block
        self._ahead = b""
        self._offset = 0
        direct = list(_DIRECT_POSITION)
        always = list(_ALWAYS_DIRECT)
        if readable or not checked:
            direct += _DIRECT_READS
            always += _ALWAYS_DIRECT_READS
        if writable or not checked:
            direct += _DIRECT_WRITES
        self._direct = {name: getattr(native, name) for name in direct}
        self.__dict__.update({name: getattr(native, name) for name in always})
        self.__dict__.update(self._direct)

    # ------------------------------------------------------------ attributes

    @property
    def name(self) -> Any:
        """The path or descriptor the file was opened with."""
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

    def __repr__(self) -> str:
        return (f"<quorvelin.AsyncFile name={self._name!r} mode={self._mode!r} "
                f"closed={self._closed}>")

    # ------------------------------------------------------------ transfers

    def read(self, size: int | None = -1) -> asyncio.Future[bytes]:
        """Read up to ``size`` bytes at the position (all to the end if negative or None)."""
        self._check(self._readable, "read")
        size = optional_size(size)
        ahead, start = self._ahead, self._offset
        kept = len(ahead) - start
        if not kept:
            return self._native.read(size)
        if 0 <= size <= kept:
            self._consume(start + size)
            return self._settled(ahead[start:start + size])
        head = ahead[start:]
        self._consume(len(ahead))
        rest = self._native.read(size - kept if size >= 0 else -1)
        return self._then(rest, lambda data: head + data)

    def readinto(self, buf: Buffer) -> asyncio.Future[int]:
        """Read into ``buf`` at the position; the number of bytes read."""
        self._check(self._readable, "read")
        check_writable_buffer(buf, self._raw)
        ahead, start = self._ahead, self._offset
        if start == len(ahead):
            return self._native.readinto(buf)
        view = memoryview(buf).cast("B")
        count = min(len(ahead) - start, len(view))
        view[:count] = ahead[start:start + count]
        self._consume(start + count)
        if count == len(view):
            return self._settled(count)
        return self._then(self._native.readinto(view[count:]), lambda n: n + count)

    def read_at(self, offset: int, size: int = -1) -> asyncio.Future[bytes]:
        """Read up to ``size`` bytes at ``offset``; the position does not move."""
        self._check(self._readable, "read")
        return self._native.read_at(offset, size)

    def write(self, data: Buffer, /) -> asyncio.Future[int]:
        """Write ``data`` at the position (at the end in append mode); the bytes written."""
        self._check(self._writable, "write")
        self._drop_ahead()
        return self._native.write(data)

    def write_at(self, offset: int, data: Buffer) -> asyncio.Future[int]:
        """Write ``data`` at ``offset``; the position does not move."""
        self._check(self._writable, "write")
        self._drop_ahead()
        return self._native.write_at(offset, data)

    def truncate(self, size: int) -> asyncio.Future[None]:
        """Set the file's size to ``size`` bytes."""
        self._check(self._writable, "truncate")
        self._drop_ahead()
        return self._native.truncate(size)

    def seek(self, offset: int, whence: int = os.SEEK_SET) -> asyncio.Future[int]:
        """Move the position (``whence`` 0, 1 or 2 as ``os.SEEK_*``); the new position."""
        self._drop_ahead()
        return self._native.seek(offset, whence)

    def tell(self) -> asyncio.Future[int]:
        """The position: where the next ``read`` or ``write`` starts."""
        kept = len(self._ahead) - self._offset
        return self._then(self._native.tell(), lambda position: position - kept)

    def flush(self) -> asyncio.Future[None]:
        """Ask the system to write the file's data to its device."""
        return self._native.flush()

    def fileno(self) -> int:
        """The native module's descriptor for the file (-1 once closed)."""
        return self._native.fileno()

    def close(self) -> asyncio.Future[None]:
        """Close the file; it may be called again."""
        self._closed = True
        self._ahead, self._offset = b"", 0
        return self._native.close()

    # ------------------------------------------------------------ lines

    async def readline(self, size: int | None = -1) -> bytes:
        """The next line with its b"\\n" (at most ``size`` bytes; b"" at the end)."""
        self._check(self._readable, "readline")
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

    async def stat(self) -> os.stat_result:
        """``os.fstat`` of the file, run off the loop's thread."""
        global _fileno_is_fresh
        fd = self._native.fileno()
        if fd < 0:
            raise ValueError("I/O operation on closed file.")
        if _fileno_is_fresh is None:
            other = self._native.fileno()
            _fileno_is_fresh = other != fd
            if _fileno_is_fresh:
                os.close(other)
        if _fileno_is_fresh:
            return await run_blocking(_fstat_and_close, fd)
        return await run_blocking(os.fstat, fd)

    async def size(self) -> int:
        """The file's size in bytes, as the system reports it."""
        return (await self.stat()).st_size

    async def __aenter__(self) -> Self:
        return self

    async def __aexit__(self, exc_type: type[BaseException] | None,
                        exc: BaseException | None, tb: TracebackType | None) -> None:
        await self.close()

    # ------------------------------------------------------------ read-ahead

    async def _read_ahead(self) -> bool:
        """Reads the next block into the (empty) read-ahead; False at the end."""
        data = await self._native.read(self._block)
        if not data:
            return False
        self._ahead, self._offset = data, 0
        # While bytes are read ahead, the position and transfers go through the
        # methods above, which account for them.
        for name in self._direct:
            self.__dict__.pop(name, None)
        return True

    def _consume(self, end: int) -> None:
        if end < len(self._ahead):
            self._offset = end
        elif self._ahead:
            self._ahead, self._offset = b"", 0
            self.__dict__.update(self._direct)

    def _drop_ahead(self) -> None:
        """Puts the native position back where the reader is."""
        kept = len(self._ahead) - self._offset
        if not kept:
            return
        self._consume(len(self._ahead))
        moved = self._native.seek(-kept, os.SEEK_CUR)
        # The position moves when the request is made; a failure (a closed file)
        # shows again in the request that follows.
        moved.add_done_callback(_retrieve)

    def _check(self, allowed: bool, operation: str) -> None:
        if not allowed:
            if self._raw:
                needed = "writing" if operation in ("write", "truncate") else "reading"
                raise io.UnsupportedOperation(f"File not open for {needed}")
            raise io.UnsupportedOperation(operation)

    def _settled(self, value: _T) -> asyncio.Future[_T]:
        future = self._loop.create_future()
        future.set_result(value)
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


def _retrieve(future: asyncio.Future[Any]) -> None:
    if not future.cancelled():
        future.exception()


def _open_native(file: Any = None, mode: str = "rb", owns_fd: bool | None = None, *,
                 path: Any = None, fd: int | None = None) -> tuple[_NativeFile, Any, str]:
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
