"""``quorvelin.wrap``: an existing file object whose blocking calls are awaited."""

from __future__ import annotations

import os
from collections.abc import Buffer, Iterable
from types import TracebackType
from typing import IO, Any, AnyStr, Self, overload

from quorvelin._executor import run_blocking
from quorvelin._lines import LineReading


class WrappedFile(LineReading[AnyStr]):
    """A file object of the ``io`` kind (the builtin ``open()``'s, ``io.BytesIO``, a
    pipe or socket's ``makefile()``...) whose blocking calls are awaited.

    ``read``, ``read1``, ``readinto``, ``readinto1``, ``readline``, ``readlines``,
    ``peek``, ``write``, ``writelines``, ``seek``, ``tell``, ``truncate``, ``flush``
    and ``close`` (or ``aclose``) each run in the loop's default executor; results
    and errors are the wrapped file's. ``async for line in f`` reads lines,
    ``async with f`` closes it at the end of the block. Any other attribute
    (``name``, ``mode``, ``fileno()``...) is the wrapped file's own; ``wrapped`` is
    the file itself.

    Calls are not queued behind each other: as with the file itself used from
    several threads, calls made together without awaiting in between may run in
    any order.
    """

    __slots__ = ("_file",)

    _file: IO[AnyStr]

    def __init__(self, file: IO[AnyStr]) -> None:
        self._file = file

    @property
    def wrapped(self) -> IO[AnyStr]:
        """The file object given to ``wrap``."""
        return self._file

    @property
    def closed(self) -> bool:
        """Whether the wrapped file is closed."""
        closed: bool = self._file.closed
        return closed

    @property
    def _buffered(self) -> Any:
        # The calls of io.BufferedIOBase that typing.IO does not declare.
        return self._file

    def __getattr__(self, name: str) -> Any:
        return getattr(self._file, name)

    def __repr__(self) -> str:
        return f"<quorvelin.WrappedFile wrapped={self._file!r}>"

    async def read(self, size: int = -1) -> AnyStr:
        """Up to ``size`` bytes or characters (all to the end if negative)."""
        return await run_blocking(self._file.read, size)

    async def read1(self: WrappedFile[bytes], size: int = -1) -> bytes:
        """Up to ``size`` bytes with at most one read of the raw stream."""
        return await run_blocking(self._buffered.read1, size)

    async def readinto(self: WrappedFile[bytes], buffer: Buffer) -> int | None:
        """Read into ``buffer``; the number of bytes read."""
        return await run_blocking(self._buffered.readinto, buffer)

    async def readinto1(self: WrappedFile[bytes], buffer: Buffer) -> int:
        """Read into ``buffer`` with at most one read of the raw stream."""
        return await run_blocking(self._buffered.readinto1, buffer)

    async def peek(self: WrappedFile[bytes], size: int = 0) -> bytes:
        """Bytes ahead of the position, without moving it."""
        return await run_blocking(self._buffered.peek, size)

    async def readline(self, size: int | None = -1) -> AnyStr:
        """The next line with its ending (at most ``size``; empty at the end)."""
        return await run_blocking(self._file.readline, -1 if size is None else size)

    async def readlines(self, hint: int | None = -1) -> list[AnyStr]:
        """The lines to the end, or until they hold at least ``hint`` if it is > 0."""
        return await run_blocking(self._file.readlines, -1 if hint is None else hint)

    @overload
    async def write(self: WrappedFile[bytes], data: Buffer, /) -> int: ...
    @overload
    async def write(self: WrappedFile[str], data: str, /) -> int: ...

    async def write(self, data: Any, /) -> int:
        """Write ``data``; what the wrapped file's ``write`` returns."""
        return await run_blocking(self._file.write, data)

    @overload
    async def writelines(self: WrappedFile[bytes], lines: Iterable[Buffer], /) -> None: ...
    @overload
    async def writelines(self: WrappedFile[str], lines: Iterable[str], /) -> None: ...

    async def writelines(self, lines: Iterable[Any], /) -> None:
        """Write each of ``lines`` (no line endings are added)."""
        await run_blocking(self._file.writelines, lines)

    async def seek(self, offset: int, whence: int = os.SEEK_SET) -> int:
        """Move the position; the new position."""
        return await run_blocking(self._file.seek, offset, whence)

    async def tell(self) -> int:
        """The position."""
        return await run_blocking(self._file.tell)

    async def truncate(self, size: int | None = None) -> int:
        """Set the size (to the position if None); the new size."""
        return await run_blocking(self._file.truncate, size)

    async def flush(self) -> None:
        """Hand buffered writes to the system."""
        await run_blocking(self._file.flush)

    async def close(self) -> None:
        """Flush and close the wrapped file; it may be called again."""
        await run_blocking(self._file.close)

    async def aclose(self) -> None:
        """``close()``, named as ``anyio``'s resources name it."""
        await self.close()

    async def __aenter__(self) -> Self:
        return self

    async def __aexit__(self, exc_type: type[BaseException] | None,
                        exc: BaseException | None, tb: TracebackType | None) -> None:
        await self.close()


def wrap(file: IO[AnyStr]) -> WrappedFile[AnyStr]:
    """``file``, an open file object, with its blocking calls awaited off the loop's
    thread (see ``WrappedFile``): ``f = quorvelin.wrap(open("log.txt", "a"))``,
    then ``await f.write(...)``."""
    return WrappedFile(file)
