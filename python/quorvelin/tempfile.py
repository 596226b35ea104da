"""Temporary files and directories as the builtin ``tempfile`` makes them, for asyncio.

Making, opening and removing them runs off the event loop's thread. The files are
this package's own: an ``AsyncFile`` in a binary mode, an ``AsyncTextFile`` in a
text mode. Each factory's result can be awaited or used in ``async with``::

    async with quorvelin.tempfile.NamedTemporaryFile("w+", encoding="utf-8") as f:
        await f.write("scratch")
        print(f.name)

    folder = await quorvelin.tempfile.TemporaryDirectory()
    print(folder.name)
    await folder.cleanup()

The names, prefixes, suffixes, folders, modes, permissions (0600 files, 0700
directories) and errors are the builtin's, which this module calls to make them.
"""

from __future__ import annotations

import asyncio
import functools
import io
import operator
import os
import shutil
import tempfile as _tempfile
import warnings
import weakref
from collections.abc import Buffer, Callable, Generator, Iterable
from types import TracebackType
from typing import Any, AnyStr, Generic, Self, TypeAlias, TypeVar, overload

from quorvelin._binary import AsyncFile
from quorvelin._executor import run_blocking
from quorvelin._lines import LineReading
from quorvelin._mode_types import OpenBinaryMode, OpenTextMode
from quorvelin._modes import Mode, check_newline, parse_mode, type_name
from quorvelin._open import Opening, _open
from quorvelin._text import AsyncTextFile, resolve_encoding

__all__ = [
    "NamedTemporaryFile", "SpooledTemporaryFile", "TemporaryDirectory", "TemporaryFile",
    "gettempdir", "gettempdirb", "gettempprefix", "gettempprefixb", "mkdtemp", "mkstemp",
]


def __dir__() -> list[str]:
    return list(__all__)


_F = TypeVar("_F", bound="AsyncFile | AsyncTextFile")
_T = TypeVar("_T")
StrPath: TypeAlias = "str | os.PathLike[str]"
BytesPath: TypeAlias = "bytes | os.PathLike[bytes]"
_Folder: TypeAlias = "StrPath | BytesPath | None"


# ---------------------------------------------------------------- making things off the loop

async def _made(make: Callable[[], _T], undo: Callable[[_T], None]) -> _T:
    """``make()`` off the loop's thread. A caller cancelled while it runs never gets
    what it made, so that is undone (off the loop too) once it is there."""
    making = run_blocking(make)
    try:
        return await asyncio.shield(making)
    except asyncio.CancelledError:
        making.add_done_callback(functools.partial(_undo_later, undo))
        raise


def _undo_later(undo: Callable[[_T], None], done: asyncio.Future[_T]) -> None:
    if done.cancelled() or done.exception() is not None:
        return
    try:
        asyncio.get_running_loop().run_in_executor(None, undo, done.result())
    except RuntimeError:
        # The executor is shutting down with the loop: the program is ending.
        undo(done.result())


def _discard_file(made: tuple[int, Any]) -> None:
    fd, path = made
    _close_quietly(fd)
    try:
        os.unlink(path)
    except OSError:
        pass


def _close_quietly(fd: int) -> None:
    try:
        os.close(fd)
    except OSError:
        pass


def _discard_directory(path: Any) -> None:
    try:
        os.rmdir(path)
    except OSError:
        pass


def _remove_if_there(path: Any) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def _unnamed_descriptor(suffix: Any, prefix: Any, folder: Any) -> int:
    """A descriptor (read and write) of a new file with no name, made as the builtin
    ``TemporaryFile`` makes it (``O_TMPFILE`` where the file system has it)."""
    with _tempfile.TemporaryFile("w+b", buffering=0, suffix=suffix, prefix=prefix,
                                 dir=folder) as raw:
        return os.dup(raw.fileno())


# ---------------------------------------------------------------- files

class _FileArguments:
    """What ``open()`` is given for a temporary file, checked before anything is made,
    so that a refused argument leaves nothing behind."""

    __slots__ = ("mode", "parsed", "buffering", "encoding", "errors", "newline")

    def __init__(self, mode: str, buffering: int, encoding: str | None, newline: str | None,
                 errors: str | None) -> None:
        if not isinstance(mode, str):
            raise TypeError(f"open() argument 'mode' must be str, not {type_name(mode)}")
        self.parsed: Mode = parse_mode(mode, encoding, errors, newline)
        self.buffering = operator.index(buffering)
        if not self.parsed.binary:
            # Where a default-encoding warning points: the caller of the factory.
            encoding = io.text_encoding(encoding, 3)
            resolve_encoding(encoding)
            check_newline(newline)
            if self.buffering == 0:
                raise ValueError("can't have unbuffered text I/O")
        self.mode = mode
        self.encoding = encoding
        self.errors = errors
        self.newline = newline

    async def open(self, fd: int, name: Any) -> AsyncFile | AsyncTextFile:
        return await _open(fd, self.parsed, self.mode, self.buffering, self.encoding,
                           self.errors, self.newline, True, name=name)


def _binary_of(file: AsyncFile | AsyncTextFile) -> AsyncFile:
    return file if isinstance(file, AsyncFile) else file.buffer


class _Removal:
    """A named temporary file's removal: done once, off the loop when awaited, or where
    the file is dropped (as the builtin's is) if nothing removed it before."""

    __slots__ = ("_path", "_finalizer")

    def __init__(self, file: AsyncFile, path: Any) -> None:
        self._path = path
        self._finalizer = weakref.finalize(file, _remove_if_there, path)

    @property
    def done(self) -> bool:
        return not self._finalizer.alive

    async def remove(self) -> None:
        if self._finalizer.detach() is not None:
            await run_blocking(_remove_if_there, self._path)


def _remove_when_closed(file: AsyncFile, removal: _Removal) -> None:
    """Makes the file's ``close()`` (also reached by its text file's) remove it too."""
    # A weak reference: the file's own attribute must not keep the file alive.
    own = weakref.ref(file)

    def close() -> asyncio.Future[None]:
        """Close the file and remove it (its removal runs off the loop's thread)."""
        target = own()
        assert target is not None, "reached through the file itself"
        closing = AsyncFile.close(target)
        if removal.done:
            return closing
        return asyncio.ensure_future(_closed_then_removed(closing, removal))

    file.__dict__["close"] = close


async def _closed_then_removed(closing: asyncio.Future[None], removal: _Removal) -> None:
    try:
        await closing
    finally:
        await removal.remove()


class _NamedOpening(Opening[_F]):
    """``Opening`` of a named temporary file: at the end of an ``async with`` block the
    file is closed, then removed when ``delete`` is true."""

    __slots__ = ("_removal",)

    def __init__(self, arguments: _FileArguments, where: tuple[Any, Any, Any], delete: bool,
                 delete_on_close: bool) -> None:
        self._removal: _Removal | None = None
        super().__init__(self._make(arguments, where, delete, delete_on_close))

    async def _make(self, arguments: _FileArguments, where: tuple[Any, Any, Any], delete: bool,
                    delete_on_close: bool) -> _F:
        fd, path = await _made(functools.partial(_tempfile.mkstemp, *where), _discard_file)
        try:
            file = await arguments.open(fd, path)
        except BaseException:
            # As the builtin: a file that could not be opened goes, whatever ``delete`` says.
            await run_blocking(_remove_if_there, path)
            raise
        if delete:
            binary = _binary_of(file)
            self._removal = _Removal(binary, path)
            if delete_on_close:
                _remove_when_closed(binary, self._removal)
        return file  # type: ignore[return-value]

    async def __aexit__(self, exc_type: type[BaseException] | None,
                        exc: BaseException | None, tb: TracebackType | None) -> None:
        try:
            await super().__aexit__(exc_type, exc, tb)
        finally:
            if self._removal is not None:
                await self._removal.remove()


@overload
def NamedTemporaryFile(mode: OpenBinaryMode = "w+b", buffering: int = -1,
                       encoding: None = None, newline: None = None,
                       suffix: str | bytes | None = None, prefix: str | bytes | None = None,
                       dir: _Folder = None, delete: bool = True, *, errors: None = None,
                       delete_on_close: bool = True) -> Opening[AsyncFile]: ...
@overload
def NamedTemporaryFile(mode: OpenTextMode, buffering: int = -1, encoding: str | None = None,
                       newline: str | None = None, suffix: str | bytes | None = None,
                       prefix: str | bytes | None = None, dir: _Folder = None,
                       delete: bool = True, *, errors: str | None = None,
                       delete_on_close: bool = True) -> Opening[AsyncTextFile]: ...
@overload
def NamedTemporaryFile(mode: str, buffering: int = -1, encoding: str | None = None,
                       newline: str | None = None, suffix: str | bytes | None = None,
                       prefix: str | bytes | None = None, dir: _Folder = None,
                       delete: bool = True, *, errors: str | None = None,
                       delete_on_close: bool = True) -> Opening[AsyncFile | AsyncTextFile]: ...


def NamedTemporaryFile(mode: str = "w+b", buffering: int = -1, encoding: str | None = None,
                       newline: str | None = None, suffix: str | bytes | None = None,
                       prefix: str | bytes | None = None, dir: _Folder = None,
                       delete: bool = True, *, errors: str | None = None,
                       delete_on_close: bool = True) -> Opening[Any]:
    """A new file with a name in the file system, made by ``mkstemp`` (in ``dir`` or
    the default temporary folder, readable and writable only by its owner) and opened
    as ``quorvelin.open`` opens it; ``f.name`` is its path.

    ``f = await NamedTemporaryFile(...)`` or ``async with NamedTemporaryFile(...) as f``.
    As with the builtin: with ``delete`` and ``delete_on_close`` (the defaults) the file
    is removed when it is closed; with ``delete`` only, at the end of the ``async with``
    block (or when the file is dropped), so it can be closed and reopened by name
    inside the block; without ``delete``, never. Removal runs off the loop's thread,
    except for a dropped file's, which runs where it is dropped.
    """
    arguments = _FileArguments(mode, buffering, encoding, newline, errors)
    return _NamedOpening(arguments, (suffix, prefix, dir), delete, delete_on_close)


async def _unnamed_file(arguments: _FileArguments, where: tuple[Any, Any, Any],
                        ) -> AsyncFile | AsyncTextFile:
    fd = await _made(functools.partial(_unnamed_descriptor, *where), _close_quietly)
    return await arguments.open(fd, None)


@overload
def TemporaryFile(mode: OpenBinaryMode = "w+b", buffering: int = -1, encoding: None = None,
                  newline: None = None, suffix: str | bytes | None = None,
                  prefix: str | bytes | None = None, dir: _Folder = None, *,
                  errors: None = None) -> Opening[AsyncFile]: ...
@overload
def TemporaryFile(mode: OpenTextMode, buffering: int = -1, encoding: str | None = None,
                  newline: str | None = None, suffix: str | bytes | None = None,
                  prefix: str | bytes | None = None, dir: _Folder = None, *,
                  errors: str | None = None) -> Opening[AsyncTextFile]: ...
@overload
def TemporaryFile(mode: str, buffering: int = -1, encoding: str | None = None,
                  newline: str | None = None, suffix: str | bytes | None = None,
                  prefix: str | bytes | None = None, dir: _Folder = None, *,
                  errors: str | None = None) -> Opening[AsyncFile | AsyncTextFile]: ...


def TemporaryFile(mode: str = "w+b", buffering: int = -1, encoding: str | None = None,
                  newline: str | None = None, suffix: str | bytes | None = None,
                  prefix: str | bytes | None = None, dir: _Folder = None, *,
                  errors: str | None = None) -> Opening[Any]:
    """A new file with no name in the file system (``O_TMPFILE``, or a name removed at
    once), in ``dir`` or the default temporary folder, opened as ``quorvelin.open``
    opens it; ``f.name`` is its descriptor, as the builtin's. It is gone once closed.

    ``f = await TemporaryFile(...)`` or ``async with TemporaryFile(...) as f``.
    """
    arguments = _FileArguments(mode, buffering, encoding, newline, errors)
    return Opening(_unnamed_file(arguments, (suffix, prefix, dir)))


# ---------------------------------------------------------------- spooled files

class SpooledTemporaryFile(LineReading[AnyStr]):
    """A temporary file kept in memory until it grows past ``max_size`` bytes (0: no
    limit) or its ``fileno()`` is asked for; then it is rolled over to a
    ``TemporaryFile`` made and written off the loop's thread, and each method goes to
    that file.

    The builtin ``SpooledTemporaryFile``'s arguments; every method that may reach the
    file is awaited (in memory it finishes at once). Use ``async with
    SpooledTemporaryFile(...) as f`` (closed at the end of the block) or
    ``f = await SpooledTemporaryFile(...)``. ``name`` is None until the file is rolled
    over. Requests made while it is being rolled over wait for it, in their order.
    """

    __slots__ = ("_memory", "_file", "_max_size", "_arguments", "_where", "_rolling",
                 "__weakref__")

    @overload
    def __init__(self: SpooledTemporaryFile[bytes], max_size: int = 0,
                 mode: OpenBinaryMode = "w+b", buffering: int = -1, encoding: None = None,
                 newline: None = None, suffix: str | bytes | None = None,
                 prefix: str | bytes | None = None, dir: _Folder = None, *,
                 errors: None = None) -> None: ...
    @overload
    def __init__(self: SpooledTemporaryFile[str], max_size: int, mode: OpenTextMode,
                 buffering: int = -1, encoding: str | None = None, newline: str | None = None,
                 suffix: str | bytes | None = None, prefix: str | bytes | None = None,
                 dir: _Folder = None, *, errors: str | None = None) -> None: ...
    @overload
    def __init__(self: SpooledTemporaryFile[str], max_size: int = 0, *, mode: OpenTextMode,
                 buffering: int = -1, encoding: str | None = None, newline: str | None = None,
                 suffix: str | bytes | None = None, prefix: str | bytes | None = None,
                 dir: _Folder = None, errors: str | None = None) -> None: ...

    def __init__(self, max_size: int = 0, mode: str = "w+b", buffering: int = -1,
                 encoding: str | None = None, newline: str | None = None,
                 suffix: str | bytes | None = None, prefix: str | bytes | None = None,
                 dir: _Folder = None, *, errors: str | None = None) -> None:
        arguments = _FileArguments(mode, buffering, encoding, newline, errors)
        self._memory: Any = io.BytesIO()
        if not arguments.parsed.binary:
            self._memory = io.TextIOWrapper(self._memory, encoding=arguments.encoding,
                                            errors=errors, newline=newline)
        self._file: Any = None
        self._max_size = operator.index(max_size)
        self._arguments = arguments
        self._where = (suffix, prefix, dir)
        self._rolling: asyncio.Future[None] | None = None

    def __await__(self) -> Generator[Any, None, Self]:
        return self._itself().__await__()

    async def _itself(self) -> Self:
        return self

    async def __aenter__(self) -> Self:
        if self.closed:
            raise ValueError("Cannot enter context with closed file")
        return self

    async def __aexit__(self, exc_type: type[BaseException] | None,
                        exc: BaseException | None, tb: TracebackType | None) -> None:
        await self.close()

    def __repr__(self) -> str:
        where = "in memory" if self._file is None else f"file={self._file!r}"
        return f"<quorvelin.tempfile.SpooledTemporaryFile {where} closed={self.closed}>"

    # ------------------------------------------------------------ rolling over

    async def rollover(self) -> None:
        """Move the data to a ``TemporaryFile`` (once), keeping the position."""
        if self._file is not None:
            return
        if self._rolling is None:
            # A task of its own: a caller cancelled meanwhile leaves it whole, and
            # every request made meanwhile waits for it.
            self._rolling = asyncio.ensure_future(self._roll())
        rolling = self._rolling
        try:
            await asyncio.shield(rolling)
        finally:
            if rolling.done() and self._rolling is rolling and self._file is None:
                self._rolling = None  # it failed: a later request tries again

    async def _roll(self) -> None:
        memory = self._memory
        if memory.closed:
            raise ValueError("I/O operation on closed file.")
        position = memory.tell()
        data = memory.getvalue() if self._arguments.parsed.binary else memory.buffer.getvalue()
        file = await _unnamed_file(self._arguments, self._where)
        try:
            await _binary_of(file).write(data)
            if isinstance(file, AsyncFile) or position >> 64 == 0:
                await file.seek(position)
            else:
                # A text position with decoder state: the characters before it are
                # read again from the start, as the in-memory text counts them.
                memory.seek(0)
                count = len(memory.read())
                memory.seek(position)
                count -= len(memory.read())
                memory.seek(position)
                await file.seek(0)
                await file.read(count)
        except BaseException:
            await file.close()
            raise
        self._file, self._memory = file, None
        memory.close()

    async def _rolled(self) -> Any:
        """The file once a rollover under way is done, else None (in memory)."""
        if self._rolling is not None and self._file is None:
            await self.rollover()
        return self._file

    async def _check(self) -> None:
        if self._max_size and self._file is None and self._memory.tell() > self._max_size:
            await self.rollover()

    # ------------------------------------------------------------ attributes

    @property
    def closed(self) -> bool:
        """True once ``close()`` was called."""
        return bool((self._memory if self._file is None else self._file).closed)

    @property
    def mode(self) -> str:
        """The mode given while in memory; the file's once rolled over."""
        return self._arguments.mode if self._file is None else str(self._file.mode)

    @property
    def name(self) -> Any:
        """None while in memory; the file's descriptor once rolled over."""
        return None if self._file is None else self._file.name

    @property
    def encoding(self) -> str:
        """The text encoding (text modes only; AttributeError in a binary mode)."""
        return str((self._memory if self._file is None else self._file).encoding)

    @property
    def errors(self) -> str:
        """The encoding error handler (text modes only)."""
        return str((self._memory if self._file is None else self._file).errors)

    @property
    def newlines(self) -> str | tuple[str, ...] | None:
        """The line endings read so far (text modes only), as ``TextIOWrapper`` tells."""
        newlines: str | tuple[str, ...] | None = (
            self._memory if self._file is None else self._file).newlines
        return newlines

    def readable(self) -> bool:
        """True if the file can be read."""
        return bool((self._memory if self._file is None else self._file).readable())

    def writable(self) -> bool:
        """True if the file can be written."""
        return bool((self._memory if self._file is None else self._file).writable())

    def seekable(self) -> bool:
        """True: a temporary file has positions."""
        return bool((self._memory if self._file is None else self._file).seekable())

    async def isatty(self) -> bool:
        """False: a temporary file is never a terminal."""
        if (file := await self._rolled()) is None:
            return bool(self._memory.isatty())
        if file.closed:
            raise ValueError("I/O operation on closed file.")
        return False

    async def fileno(self) -> int:
        """The file's descriptor, rolling it over first if it is in memory."""
        await self.rollover()
        return int(self._file.fileno())

    # ------------------------------------------------------------ transfers

    async def read(self, size: int | None = -1) -> AnyStr:
        """Up to ``size`` bytes or characters (all to the end if negative or None)."""
        if (file := await self._rolled()) is None:
            data: AnyStr = self._memory.read(size)
            return data
        data = await file.read(size)
        return data

    async def readline(self, size: int | None = -1) -> AnyStr:
        """The next line with its ending (at most ``size``; empty at the end)."""
        if (file := await self._rolled()) is None:
            line: AnyStr = self._memory.readline(size)
            return line
        line = await file.readline(size)
        return line

    @overload
    async def write(self: SpooledTemporaryFile[bytes], data: Buffer, /) -> int: ...
    @overload
    async def write(self: SpooledTemporaryFile[str], data: str, /) -> int: ...

    async def write(self, data: Any, /) -> int:
        """Write ``data``; the number of bytes or characters written. Growing past
        ``max_size`` rolls the file over."""
        if (file := await self._rolled()) is None:
            count = int(self._memory.write(data))
            await self._check()
            return count
        return int(await file.write(data))

    @overload
    async def writelines(self: SpooledTemporaryFile[bytes], lines: Iterable[Buffer], /,
                         ) -> None: ...
    @overload
    async def writelines(self: SpooledTemporaryFile[str], lines: Iterable[str], /) -> None: ...

    async def writelines(self, lines: Iterable[Any], /) -> None:
        """Write each of ``lines`` (no line endings are added)."""
        if (file := await self._rolled()) is None:
            self._memory.writelines(lines)
            await self._check()
        elif isinstance(file, AsyncFile):
            await file.write(b"".join(lines))
        else:
            await file.writelines(lines)

    async def seek(self, offset: int, whence: int = os.SEEK_SET) -> int:
        """Move the position (as the file of this mode does); the new position."""
        if (file := await self._rolled()) is None:
            return int(self._memory.seek(offset, whence))
        return int(await file.seek(offset, whence))

    async def tell(self) -> int:
        """The position (an opaque cookie in a text mode, as ``TextIOWrapper``'s)."""
        if (file := await self._rolled()) is None:
            return int(self._memory.tell())
        return int(await file.tell())

    async def truncate(self, size: int | None = None) -> int:
        """Cut or extend the data to ``size`` (the position if None); the new size.
        As with the builtin, a size above ``max_size`` rolls the file over."""
        if size is not None and operator.index(size) > self._max_size:
            await self.rollover()
        if (file := await self._rolled()) is None:
            return int(self._memory.truncate(size))
        if size is None:
            size = await file.tell()
        await file.truncate(size)
        return operator.index(size)

    async def flush(self) -> None:
        """Nothing to do in memory; the file's ``flush()`` once rolled over."""
        if (file := await self._rolled()) is None:
            self._memory.flush()
        else:
            await file.flush()

    async def close(self) -> None:
        """Close the file (a rolled over one is then gone); it may be called again."""
        if (file := await self._rolled()) is None:
            self._memory.close()
        else:
            await file.close()


# ---------------------------------------------------------------- directories

class TemporaryDirectory(Generic[AnyStr]):
    """A new directory made by ``mkdtemp`` (in ``dir`` or the default temporary folder,
    open only to its owner), removed with all it holds by ``cleanup()``.

    ``async with TemporaryDirectory() as path`` gives its path and removes it at the
    end of the block (unless ``delete`` is false); ``d = await TemporaryDirectory()``
    gives this object, whose ``name`` is the path. As with the builtin, a directory
    still there when its object is dropped is removed then (where it is dropped), with
    a ``ResourceWarning``; ``ignore_cleanup_errors`` makes removal skip what it cannot
    remove. Making and removing run off the loop's thread.
    """

    @overload
    def __init__(self: TemporaryDirectory[str], suffix: str | None = None,
                 prefix: str | None = None, dir: StrPath | None = None,
                 ignore_cleanup_errors: bool = False, *, delete: bool = True) -> None: ...
    @overload
    def __init__(self: TemporaryDirectory[bytes], suffix: bytes | None = None,
                 prefix: bytes | None = None, dir: BytesPath | None = None,
                 ignore_cleanup_errors: bool = False, *, delete: bool = True) -> None: ...

    def __init__(self, suffix: Any = None, prefix: Any = None, dir: Any = None,
                 ignore_cleanup_errors: bool = False, *, delete: bool = True) -> None:
        self._where = (suffix, prefix, dir)
        self._ignore_errors = ignore_cleanup_errors
        self._delete = delete
        self._name: AnyStr | None = None
        self._finalizer: weakref.finalize[Any, Any] | None = None

    @property
    def name(self) -> AnyStr:
        """The directory's path (once it was made: awaited, or entered)."""
        if self._name is None:
            raise AttributeError("the directory is made when TemporaryDirectory() is "
                                 "awaited or entered")
        return self._name

    def __repr__(self) -> str:
        return f"<quorvelin.tempfile.TemporaryDirectory {self._name!r}>"

    def __await__(self) -> Generator[Any, None, Self]:
        return self._make().__await__()

    async def _make(self) -> Self:
        if self._name is None:
            make: Callable[[], Any] = functools.partial(_tempfile.mkdtemp, *self._where)
            name: AnyStr = await _made(make, _discard_directory)
            self._name = name
            self._finalizer = weakref.finalize(
                self, _remove_dropped_directory, name, f"Implicitly cleaning up {self!r}",
                self._ignore_errors, self._delete)
        return self

    async def __aenter__(self) -> AnyStr:
        return (await self._make()).name

    async def __aexit__(self, exc_type: type[BaseException] | None,
                        exc: BaseException | None, tb: TracebackType | None) -> None:
        if self._delete:
            await self.cleanup()

    async def cleanup(self) -> None:
        """Remove the directory and all it holds (also when ``delete`` is false)."""
        if self._name is None or self._finalizer is None:
            return
        first = self._finalizer.detach() is not None
        await run_blocking(_remove_directory, self._name, self._ignore_errors, first)


def _remove_directory(name: Any, ignore_errors: bool, first: bool) -> None:
    if first or os.path.exists(name):
        _remove_tree(name, ignore_errors)


def _remove_dropped_directory(name: Any, warning: str, ignore_errors: bool,
                              delete: bool) -> None:
    if delete:
        _remove_tree(name, ignore_errors)
        warnings.warn(warning, ResourceWarning)


def _remove_tree(top: Any, ignore_errors: bool, retrying: bool = False) -> None:
    """``shutil.rmtree``, as a temporary directory is removed: what is missing is no
    error, an entry refused for its permissions is made removable (its folder and
    itself owner-writable) and removed after all, and the first error that remains
    is raised once the rest is removed (none with ``ignore_errors``)."""
    failures: list[BaseException] = []

    def retry(function: Callable[..., Any], path: Any, error: BaseException) -> None:
        if isinstance(error, FileNotFoundError):
            return
        if isinstance(error, PermissionError) and not (retrying and path == top):
            try:
                if path != top:
                    _make_removable(os.path.dirname(path))
                _make_removable(path)
                if os.path.isdir(path) and not os.path.islink(path):
                    _remove_tree(path, False, retrying=True)
                else:
                    os.unlink(path)
                return
            except FileNotFoundError:
                return
            except OSError as again:
                error = again
        failures.append(error)

    shutil.rmtree(top, onexc=retry)
    if failures and not ignore_errors:
        raise failures[0]


def _make_removable(path: Any) -> None:
    if hasattr(os, "chflags"):
        try:
            os.chflags(path, 0, follow_symlinks=False)
        except (NotImplementedError, OSError):
            pass
    if not os.path.islink(path):
        os.chmod(path, 0o700)


# ---------------------------------------------------------------- names and folders

@overload
async def mkstemp(suffix: str | None = None, prefix: str | None = None,
                  dir: StrPath | None = None, text: bool = False) -> tuple[int, str]: ...
@overload
async def mkstemp(suffix: bytes | None = None, prefix: bytes | None = None,
                  dir: BytesPath | None = None, text: bool = False) -> tuple[int, bytes]: ...


async def mkstemp(suffix: Any = None, prefix: Any = None, dir: Any = None,
                  text: bool = False) -> tuple[int, Any]:
    """``tempfile.mkstemp`` off the loop's thread: ``(descriptor, path)`` of a new file
    open for reading and writing, which the caller closes and removes. The path is
    bytes when ``suffix``, ``prefix`` or ``dir`` is."""
    made: tuple[int, Any] = await _made(
        functools.partial(_tempfile.mkstemp, suffix, prefix, dir, text), _discard_file)
    return made


@overload
async def mkdtemp(suffix: str | None = None, prefix: str | None = None,
                  dir: StrPath | None = None) -> str: ...
@overload
async def mkdtemp(suffix: bytes | None = None, prefix: bytes | None = None,
                  dir: BytesPath | None = None) -> bytes: ...


async def mkdtemp(suffix: Any = None, prefix: Any = None, dir: Any = None) -> Any:
    """``tempfile.mkdtemp`` off the loop's thread: the absolute path of a new directory
    open only to its owner, which the caller removes."""
    return await _made(functools.partial(_tempfile.mkdtemp, suffix, prefix, dir),
                       _discard_directory)


async def gettempdir() -> str:
    """The default temporary folder, as ``tempfile.gettempdir``; the first call
    searches for it (trying to write in each candidate) off the loop's thread."""
    if _tempfile.tempdir is not None:
        return _tempfile.gettempdir()
    return await run_blocking(_tempfile.gettempdir)


async def gettempdirb() -> bytes:
    """``gettempdir()`` as bytes."""
    return os.fsencode(await gettempdir())


def gettempprefix() -> str:
    """The prefix of the names made when none is given (``tempfile.gettempprefix``;
    it touches no file, so it is not awaited)."""
    return _tempfile.gettempprefix()


def gettempprefixb() -> bytes:
    """``gettempprefix()`` as bytes."""
    return _tempfile.gettempprefixb()
