"""``quorvelin.open``: the builtin ``open()``'s signature and rules, asynchronously."""

from __future__ import annotations

import asyncio
import errno
import functools
import io
import operator
import os
import stat
import warnings
from collections.abc import Coroutine, Generator
from types import TracebackType
from typing import Any, Generic, TypeAlias, TypeVar, overload

from _quorvelin import AsyncFile as _NativeFile

from quorvelin._binary import DEFAULT_BLOCK_SIZE, AsyncFile
from quorvelin._executor import run_blocking
from quorvelin._mode_types import OpenBinaryMode, OpenTextMode
from quorvelin._modes import Mode, parse_mode, type_name
from quorvelin._stream import STREAM_BLOCK_SIZE, AsyncStream, AsyncTextStream
from quorvelin._stream_threads import in_own_thread
from quorvelin._text import AsyncTextFile, resolve_encoding

FileArgument: TypeAlias = "str | bytes | os.PathLike[str] | os.PathLike[bytes] | int"

_F = TypeVar("_F", bound="AsyncFile | AsyncTextFile")
_Text = TypeVar("_Text", bound=AsyncTextFile)


class Opening(Generic[_F]):
    """What ``quorvelin.open`` returns: await it for the file, or use it in ``async with``
    to have the file closed when the block ends (also when it ends with an exception)."""

    __slots__ = ("_coroutine", "_file")

    def __init__(self, coroutine: Coroutine[Any, Any, _F]) -> None:
        self._coroutine = coroutine
        self._file: _F | None = None

    def __await__(self) -> Generator[Any, None, _F]:
        return self._coroutine.__await__()

    async def __aenter__(self) -> _F:
        self._file = await self._coroutine
        return self._file

    async def __aexit__(self, exc_type: type[BaseException] | None,
                        exc: BaseException | None, tb: TracebackType | None) -> None:
        file, self._file = self._file, None
        if file is not None:
            await file.close()


@overload
def open(file: FileArgument, mode: OpenTextMode = "r", buffering: int = -1,
         encoding: str | None = None, errors: str | None = None, newline: str | None = None,
         *, closefd: bool = True) -> Opening[AsyncTextFile]: ...
@overload
def open(file: FileArgument, mode: OpenBinaryMode, buffering: int = -1,
         encoding: None = None, errors: None = None, newline: None = None,
         *, closefd: bool = True) -> Opening[AsyncFile]: ...
@overload
def open(file: FileArgument, mode: str, buffering: int = -1,
         encoding: str | None = None, errors: str | None = None, newline: str | None = None,
         *, closefd: bool = True) -> Opening[AsyncFile | AsyncTextFile]: ...


def open(file: FileArgument, mode: str = "r", buffering: int = -1,
         encoding: str | None = None, errors: str | None = None, newline: str | None = None,
         *, closefd: bool = True) -> Opening[Any]:
    """Open ``file`` as the builtin ``open()`` does, without blocking the event loop.

    ``file`` is a path (str, bytes or os.PathLike) or a descriptor. The mode, its
    checks and their errors are ``open()``'s. The ``open(2)`` call runs off the
    loop's thread. Binary modes give an ``AsyncFile``, text modes an
    ``AsyncTextFile`` (``io.TextIOWrapper``'s semantics: ``encoding``, ``errors``,
    ``newline``). ``buffering`` is the read-ahead block of ``readline`` and of text
    reads (0 refuses text mode, 1 is line buffering in text mode).

    Use ``f = await quorvelin.open(...)`` or ``async with quorvelin.open(...) as f:``.
    """
    if not isinstance(mode, str):
        raise TypeError(f"open() argument 'mode' must be str, not {type_name(mode)}")
    if "\0" in mode:
        raise ValueError("embedded null character")
    buffering = operator.index(buffering)
    parsed = parse_mode(mode, encoding, errors, newline)
    if parsed.binary and buffering == 1:
        warnings.warn("line buffering (buffering=1) isn't supported in binary mode, "
                      "the default buffer size will be used", RuntimeWarning, 2)
    if not parsed.binary:
        encoding = io.text_encoding(encoding)
    if isinstance(file, bool):
        warnings.warn("bool is used as a file descriptor", RuntimeWarning, 2)
    if not isinstance(file, int):
        file = os.fspath(file)
        if not closefd:
            raise ValueError("Cannot use closefd=False with file name")
    elif file < 0:
        raise ValueError("negative file descriptor")
    return Opening(_open(file, parsed, mode, buffering, encoding, errors, newline, closefd))


def _open_path(path: str | bytes, parsed: Mode, buffering: int) -> tuple[int, bool] | None:
    """``_open_now``, or None for a FIFO: its open waits for the other end, as the
    builtin's does, for as long as that takes, so it has a thread of its own. An
    exclusive creation opens nothing that exists, so no FIFO: it needs no look."""
    if not parsed.creating:
        try:
            if stat.S_ISFIFO(os.stat(path).st_mode):
                return None
        except OSError:
            pass  # the open says what is wrong, in its words
    return _open_now(path, parsed, buffering)


def _open_now(path: str | bytes, parsed: Mode, buffering: int) -> tuple[int, bool]:
    """``FileIO``'s open: the descriptor, refused (and closed) for a directory, and
    whether it is a stream."""
    fd = os.open(path, parsed.flags(), 0o666)
    try:
        mode = os.fstat(fd).st_mode
        if stat.S_ISDIR(mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        stream = _is_stream(mode)
        if stream:
            _check_stream(fd, parsed, buffering)
    except BaseException:
        os.close(fd)
        raise
    return fd, stream


def _is_stream(mode: int) -> bool:
    return not (stat.S_ISREG(mode) or stat.S_ISBLK(mode))


def _check_descriptor(fd: int, parsed: Mode, buffering: int, closefd: bool) -> bool:
    """The refusals the native file would make of a caller's descriptor, made first
    so that a refused descriptor stays open, as the builtin leaves it; whether it
    is a stream (whose access the builtin does not check)."""
    mode = os.fstat(fd).st_mode
    if stat.S_ISDIR(mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), fd)
    if not _is_stream(mode):
        parsed.check_access(fd)
        return False
    try:
        _check_stream(fd, parsed, buffering)
    except io.UnsupportedOperation:
        if closefd:
            os.close(fd)  # the builtin has made its raw file, which closes it
        raise
    return True


def _check_stream(fd: int, parsed: Mode, buffering: int) -> None:
    """The builtin's refusal of a buffered reading and writing file (its
    ``BufferedRandom``) where the descriptor cannot seek."""
    if parsed.updating and buffering != 0:
        try:
            os.lseek(fd, 0, os.SEEK_CUR)
        except OSError:
            raise io.UnsupportedOperation("File or stream is not seekable.") from None


async def _opened_path(path: str | bytes, parsed: Mode, buffering: int) -> tuple[int, bool]:
    """``_open_now`` off the loop's thread; a descriptor it gives after the caller
    stopped waiting is closed."""
    opening = run_blocking(_open_path, path, parsed, buffering)
    try:
        opened = await asyncio.shield(opening)
    except asyncio.CancelledError:
        opening.add_done_callback(_close_unwanted)
        raise
    if opened is None:
        return await in_own_thread(functools.partial(_open_now, path, parsed, buffering),
                                   _close_descriptor)
    return opened


def _close_unwanted(opening: asyncio.Future[tuple[int, bool] | None]) -> None:
    if not opening.cancelled() and opening.exception() is None:
        opened = opening.result()
        if opened is not None:
            _close_descriptor(opened)


def _close_descriptor(opened: tuple[int, bool]) -> None:
    os.close(opened[0])


def _loop_can_watch(fd: int, parsed: Mode) -> bool:
    """Whether the running loop can wait for ``fd`` with its reader and writer
    (not a loop without them, nor a device the system cannot poll)."""
    loop = asyncio.get_running_loop()
    try:
        if parsed.readable:
            loop.add_reader(fd, _nothing)
            loop.remove_reader(fd)
        if parsed.writable:
            loop.add_writer(fd, _nothing)
            loop.remove_writer(fd)
    except (NotImplementedError, OSError):
        return False
    return True


def _nothing() -> None:
    pass


async def _open(file: str | bytes | int, parsed: Mode, mode: str, buffering: int,
                encoding: str | None, errors: str | None, newline: str | None,
                closefd: bool, name: Any = None) -> AsyncFile | AsyncTextFile:
    if isinstance(file, int):
        stream = await run_blocking(_check_descriptor, file, parsed, buffering, closefd)
        fd, owns = file, closefd
    else:
        fd, stream = await _opened_path(file, parsed, buffering)
        owns = True
    name = file if name is None else name
    if stream:
        return await _open_stream(fd, parsed, mode, buffering, encoding, errors, newline,
                                  name, owns, ours=not isinstance(file, int))
    # From here on the native file owns the descriptor (it adopts it, never
    # reopening the name), also when it refuses it.
    native = _NativeFile(fd, parsed.native_mode(), owns)
    block = buffering if buffering > 1 else DEFAULT_BLOCK_SIZE
    binary = AsyncFile._adopt(native, name, parsed.raw_mode(), parsed.readable,
                              parsed.writable, block, raw=buffering == 0)
    if parsed.binary:
        return binary
    return await _as_text(AsyncTextFile, binary, mode, buffering, encoding, errors, newline)


async def _open_stream(fd: int, parsed: Mode, mode: str, buffering: int,
                       encoding: str | None, errors: str | None, newline: str | None,
                       name: Any, owns: bool, ours: bool) -> AsyncStream | AsyncTextStream:
    """A pipe, FIFO, socket or character device. Only a description of our own (opened
    here by path) may be made non-blocking and served by the loop: a caller's may be
    shared with other processes (stdio), and is served by threads."""
    try:
        watch = ours and _loop_can_watch(fd, parsed)
        block = buffering if buffering > 1 else STREAM_BLOCK_SIZE
        binary = AsyncStream._of_descriptor(fd, name, parsed.raw_mode(), parsed.readable,
                                            parsed.writable, block, buffering == 0, owns, watch)
    except BaseException:
        if owns:
            os.close(fd)
        raise
    if parsed.binary:
        return binary
    return await _as_text(AsyncTextStream, binary, mode, buffering, encoding, errors, newline)


async def _as_text(text_class: type[_Text], binary: AsyncFile, mode: str, buffering: int,
                   encoding: str | None, errors: str | None, newline: str | None) -> _Text:
    """The text file over ``binary``; ``binary`` is closed if that fails."""
    try:
        if buffering == 0:
            raise ValueError("can't have unbuffered text I/O")
        assert encoding is not None
        text = text_class(binary, mode, resolve_encoding(encoding), errors, newline,
                          line_buffering=buffering == 1, buffer_size=buffering)
        await text._start()
    except BaseException:
        await binary.close()
        raise
    return text
