"""``quorvelin.open``: the builtin ``open()``'s signature and rules, asynchronously."""

from __future__ import annotations

import errno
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
from quorvelin._text import AsyncTextFile, resolve_encoding

FileArgument: TypeAlias = "str | bytes | os.PathLike[str] | os.PathLike[bytes] | int"

_F = TypeVar("_F", bound="AsyncFile | AsyncTextFile")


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


def _open_path(path: str | bytes, flags: int) -> int:
    """``FileIO``'s open: the descriptor, refused (and closed) for a directory."""
    fd = os.open(path, flags, 0o666)
    try:
        _refuse_directory(fd, path)
    except BaseException:
        os.close(fd)
        raise
    return fd


def _refuse_directory(fd: int, name: object) -> None:
    if stat.S_ISDIR(os.fstat(fd).st_mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), name)


def _check_descriptor(fd: int, parsed: Mode) -> None:
    """The refusals the native file would make of a caller's descriptor, made first
    so that a refused descriptor stays open, as the builtin leaves it."""
    mode = os.fstat(fd).st_mode
    if stat.S_ISDIR(mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), fd)
    if not (stat.S_ISREG(mode) or stat.S_ISBLK(mode)):
        raise OSError(errno.ESPIPE, "Not a regular file or block device")
    parsed.check_access(fd)


async def _open(file: str | bytes | int, parsed: Mode, mode: str, buffering: int,
                encoding: str | None, errors: str | None, newline: str | None,
                closefd: bool, name: Any = None) -> AsyncFile | AsyncTextFile:
    if isinstance(file, int):
        await run_blocking(_check_descriptor, file, parsed)
        fd, owns = file, closefd
    else:
        fd, owns = await run_blocking(_open_path, file, parsed.flags()), True
    # From here on the native file owns the descriptor (it adopts it, never
    # reopening the name), also when it refuses it.
    native = _NativeFile(fd, parsed.native_mode(), owns)
    block = buffering if buffering > 1 else DEFAULT_BLOCK_SIZE
    binary = AsyncFile._adopt(native, file if name is None else name, parsed.raw_mode(), parsed.readable,
                              parsed.writable, block, raw=buffering == 0)
    if parsed.binary:
        return binary
    try:
        if buffering == 0:
            raise ValueError("can't have unbuffered text I/O")
        assert encoding is not None
        text = AsyncTextFile(binary, mode, resolve_encoding(encoding), errors, newline,
                             line_buffering=buffering == 1)
        await text._start()
    except BaseException:
        await binary.close()
        raise
    return text
