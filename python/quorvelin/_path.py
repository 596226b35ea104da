"""``quorvelin.Path``: ``pathlib.Path`` whose file-system calls are awaited."""

from __future__ import annotations

import asyncio
import io
import os
import pathlib
import sys
from collections import deque
from collections.abc import AsyncIterator, Buffer, Callable, Iterator, Sequence
from types import ModuleType
from typing import Any, ClassVar, Generic, Self, TypeAlias, TypeVar, overload

from quorvelin._binary import AsyncFile
from quorvelin._executor import run_blocking
from quorvelin._mode_types import OpenBinaryMode, OpenTextMode
from quorvelin._open import Opening
from quorvelin._open import open as _open_file
from quorvelin._text import AsyncTextFile

StrPath: TypeAlias = "str | os.PathLike[str]"
AnyPath: TypeAlias = "str | bytes | os.PathLike[str] | os.PathLike[bytes]"
WalkStep: TypeAlias = "tuple[pathlib.Path, list[str], list[str]]"

_Item = TypeVar("_Item")
_Out = TypeVar("_Out")

# Directory entries and glob matches taken per trip to a worker thread: one trip per
# entry would cost more than the listing itself.
_BATCH = 128


class _Entries(AsyncIterator[_Out], Generic[_Item, _Out]):
    """The items of a blocking iterator, taken in a worker thread up to ``batch`` at a
    time, each handed out as ``convert`` makes it."""

    def __init__(self, start: Callable[[], Iterator[_Item]], convert: Callable[[_Item], _Out],
                 batch: int = _BATCH) -> None:
        # Made in the worker too: some iterators list their directory as they are made.
        self._start: Callable[[], Iterator[_Item]] | None = start
        self._source: Iterator[_Item] | None = None
        self._convert = convert
        self._batch = batch
        self._ready: deque[_Item] = deque()
        self._trip: asyncio.Future[tuple[list[_Item], Exception | None, bool]] | None = None
        self._error: Exception | None = None
        self._ended = False

    def __aiter__(self) -> Self:
        return self

    async def __anext__(self) -> _Out:
        while not self._ready:
            if self._error is not None:
                error, self._error = self._error, None
                raise error
            if self._ended:
                raise StopAsyncIteration
            if self._trip is None:
                self._trip = run_blocking(self._take)
            # A caller cancelled here leaves the trip running: the next call takes its
            # items, and the iterator is never advanced by two threads at once.
            items, self._error, self._ended = await asyncio.shield(self._trip)
            self._trip = None
            self._ready.extend(items)
        return self._convert(self._ready.popleft())

    def _take(self) -> tuple[list[_Item], Exception | None, bool]:
        """The next items, what the iterator raised after them, and whether it ended."""
        items: list[_Item] = []
        try:
            if self._source is None:
                assert self._start is not None
                self._source, self._start = self._start(), None
            for _ in range(self._batch):
                items.append(next(self._source))
        except StopIteration:
            return items, None, True
        except Exception as error:
            return items, error, True
        return items, None, False

    async def aclose(self) -> None:
        """Stop early, letting go of the directories the iterator holds open."""
        trip, self._trip = self._trip, None
        self._ended, self._error, self._start = True, None, None
        self._ready.clear()
        if trip is not None:
            await asyncio.shield(trip)
        close = getattr(self._source, "close", None)
        if close is not None:
            await run_blocking(close)


def _plain(path: Any) -> Any:
    """``pathlib``'s own path for a ``quorvelin.Path``, anything else as given."""
    return path._path if isinstance(path, Path) else path


class Path:
    """A ``pathlib.Path`` whose calls that reach the file system are awaited.

    The pure parts of the path (``name``, ``parent``, ``with_suffix()``, ``/`` ...)
    are ordinary attributes and methods; every call that may wait for a device runs
    in the loop's default executor and is awaited (``await p.stat()``,
    ``await p.exists()``); ``iterdir()``, ``glob()``, ``rglob()`` and ``walk()`` give
    asynchronous iterators. ``open()`` gives ``quorvelin.open``'s file, and
    ``read_bytes()``, ``read_text()``, ``write_bytes()`` and ``write_text()`` go
    through it. Results and errors are ``pathlib``'s; the interface is
    ``anyio.Path``'s, so code written for it runs on this one.

    A ``Path`` is ``os.PathLike``, compares, sorts and hashes as the
    ``pathlib.Path`` it holds, and pickles.
    """

    __slots__ = ("__weakref__", "_path")

    _path: pathlib.Path

    def __init__(self, *segments: StrPath) -> None:
        self._path = pathlib.Path(*segments)

    def _derive(self, path: StrPath) -> Self:
        return type(self)(path)

    # ------------------------------------------------------------ the path as a value

    def __fspath__(self) -> str:
        return os.fspath(self._path)

    def __str__(self) -> str:
        return str(self._path)

    def __bytes__(self) -> bytes:
        return bytes(self._path)

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self._path.as_posix()!r})"

    def __reduce__(self) -> tuple[type[Self], tuple[str]]:
        # The text, not the pathlib object, whose class moved between versions.
        return type(self), (str(self._path),)

    def __hash__(self) -> int:
        return hash(self._path)

    def __eq__(self, other: object) -> bool:
        return self._path.__eq__(_plain(other))

    def __lt__(self, other: pathlib.PurePath | Path) -> bool:
        return self._path.__lt__(_plain(other))

    def __le__(self, other: pathlib.PurePath | Path) -> bool:
        return self._path.__le__(_plain(other))

    def __gt__(self, other: pathlib.PurePath | Path) -> bool:
        return self._path.__gt__(_plain(other))

    def __ge__(self, other: pathlib.PurePath | Path) -> bool:
        return self._path.__ge__(_plain(other))

    def __truediv__(self, other: StrPath) -> Self:
        try:
            return self._derive(self._path.with_segments(self._path, other))
        except TypeError:
            return NotImplemented

    def __rtruediv__(self, other: StrPath) -> Self:
        try:
            return self._derive(self._path.with_segments(other, self._path))
        except TypeError:
            return NotImplemented

    # ------------------------------------------------------------ pure parts

    @property
    def parts(self) -> tuple[str, ...]:
        """The path's components."""
        return self._path.parts

    @property
    def drive(self) -> str:
        """The drive letter or name (always empty here)."""
        return self._path.drive

    @property
    def root(self) -> str:
        """The root ("/" for an absolute path)."""
        return self._path.root

    @property
    def anchor(self) -> str:
        """Drive and root together."""
        return self._path.anchor

    @property
    def parents(self) -> Sequence[Self]:
        """The path's ancestors, nearest first."""
        return tuple(self._derive(parent) for parent in self._path.parents)

    @property
    def parent(self) -> Self:
        """The path without its last component."""
        return self._derive(self._path.parent)

    @property
    def name(self) -> str:
        """The last component."""
        return self._path.name

    @property
    def suffix(self) -> str:
        """The last component's extension."""
        return self._path.suffix

    @property
    def suffixes(self) -> list[str]:
        """The last component's extensions."""
        return self._path.suffixes

    @property
    def stem(self) -> str:
        """The last component without its extension."""
        return self._path.stem

    def as_posix(self) -> str:
        """The path with forward slashes."""
        return self._path.as_posix()

    def as_uri(self) -> str:
        """The path as a ``file:`` URI (it must be absolute)."""
        return self._path.as_uri()

    def is_absolute(self) -> bool:
        """Whether the path has a root."""
        return self._path.is_absolute()

    def is_relative_to(self, other: StrPath) -> bool:
        """Whether the path is ``other`` or below it."""
        return self._path.is_relative_to(_plain(other))

    def is_reserved(self) -> bool:
        """``pathlib``'s answer (never reserved on POSIX)."""
        return self._path.is_reserved()

    def joinpath(self, *segments: StrPath) -> Self:
        """The path with ``segments`` appended, as ``/`` does."""
        return self._derive(self._path.joinpath(*segments))

    def match(self, path_pattern: str, *, case_sensitive: bool | None = None) -> bool:
        """Whether the path matches the glob pattern, from the right."""
        return self._path.match(path_pattern, case_sensitive=case_sensitive)

    def relative_to(self, *other: StrPath, walk_up: bool = False) -> Self:
        """The path relative to ``other`` (going up with ``..`` only if ``walk_up``)."""
        return self._derive(self._path.relative_to(*map(_plain, other), walk_up=walk_up))

    def with_name(self, name: str) -> Self:
        """The path with its last component replaced."""
        return self._derive(self._path.with_name(name))

    def with_stem(self, stem: str) -> Self:
        """The path with its last component's stem replaced."""
        if sys.version_info < (3, 13) and not stem and self._path.suffix:
            # Python 3.13's refusal on 3.12 too: no stem would turn the suffix into a
            # hidden file's name.
            raise ValueError(f"{self!r} has a non-empty suffix")
        return self._derive(self._path.with_stem(stem))

    def with_suffix(self, suffix: str) -> Self:
        """The path with its last component's extension replaced."""
        return self._derive(self._path.with_suffix(suffix))

    def with_segments(self, *segments: StrPath) -> Self:
        """A new path of this class made of ``segments``."""
        return type(self)(*segments)

    if sys.version_info >= (3, 13):
        parser: ClassVar[ModuleType] = pathlib.Path.parser

        @classmethod
        def from_uri(cls, uri: str) -> Self:
            """The path a ``file:`` URI names."""
            return cls(pathlib.Path.from_uri(uri))

        def full_match(self, pattern: str, *, case_sensitive: bool | None = None) -> bool:
            """Whether the whole path matches the glob pattern."""
            return self._path.full_match(pattern, case_sensitive=case_sensitive)

    # ------------------------------------------------------------ the file system

    @classmethod
    async def cwd(cls) -> Self:
        """The current working directory."""
        return cls(await run_blocking(pathlib.Path.cwd))

    @classmethod
    async def home(cls) -> Self:
        """The user's home directory."""
        return cls(await run_blocking(pathlib.Path.home))

    async def absolute(self) -> Self:
        """The path made absolute against the working directory (links kept)."""
        return self._derive(await run_blocking(self._path.absolute))

    async def expanduser(self) -> Self:
        """The path with a leading ``~`` or ``~user`` expanded."""
        return self._derive(await run_blocking(self._path.expanduser))

    async def resolve(self, strict: bool = False) -> Self:
        """The absolute path with every symbolic link followed."""
        return self._derive(await run_blocking(self._path.resolve, strict))

    async def readlink(self) -> Self:
        """Where the symbolic link points."""
        return self._derive(await run_blocking(self._path.readlink))

    async def stat(self, *, follow_symlinks: bool = True) -> os.stat_result:
        """``os.stat`` of the path."""
        return await run_blocking(self._path.stat, follow_symlinks=follow_symlinks)

    async def lstat(self) -> os.stat_result:
        """``os.lstat`` of the path."""
        return await run_blocking(self._path.lstat)

    async def exists(self, *, follow_symlinks: bool = True) -> bool:
        """Whether the path exists (False on errors, as ``pathlib`` answers)."""
        return await run_blocking(self._path.exists, follow_symlinks=follow_symlinks)

    if sys.version_info >= (3, 13):
        async def is_dir(self, *, follow_symlinks: bool = True) -> bool:
            """Whether the path is a directory."""
            return await run_blocking(self._path.is_dir, follow_symlinks=follow_symlinks)

        async def is_file(self, *, follow_symlinks: bool = True) -> bool:
            """Whether the path is a regular file."""
            return await run_blocking(self._path.is_file, follow_symlinks=follow_symlinks)

        async def owner(self, *, follow_symlinks: bool = True) -> str:
            """The name of the user owning the file."""
            return await run_blocking(self._path.owner, follow_symlinks=follow_symlinks)

        async def group(self, *, follow_symlinks: bool = True) -> str:
            """The name of the group owning the file."""
            return await run_blocking(self._path.group, follow_symlinks=follow_symlinks)
    else:
        async def is_dir(self) -> bool:
            """Whether the path is a directory."""
            return await run_blocking(self._path.is_dir)

        async def is_file(self) -> bool:
            """Whether the path is a regular file."""
            return await run_blocking(self._path.is_file)

        async def owner(self) -> str:
            """The name of the user owning the file."""
            return await run_blocking(self._path.owner)

        async def group(self) -> str:
            """The name of the group owning the file."""
            return await run_blocking(self._path.group)

    async def is_symlink(self) -> bool:
        """Whether the path is a symbolic link."""
        return await run_blocking(self._path.is_symlink)

    async def is_mount(self) -> bool:
        """Whether the path is a mount point."""
        return await run_blocking(self._path.is_mount)

    async def is_junction(self) -> bool:
        """Whether the path is a junction (never, here)."""
        return await run_blocking(self._path.is_junction)

    async def is_block_device(self) -> bool:
        """Whether the path is a block device."""
        return await run_blocking(self._path.is_block_device)

    async def is_char_device(self) -> bool:
        """Whether the path is a character device."""
        return await run_blocking(self._path.is_char_device)

    async def is_fifo(self) -> bool:
        """Whether the path is a named pipe."""
        return await run_blocking(self._path.is_fifo)

    async def is_socket(self) -> bool:
        """Whether the path is a socket."""
        return await run_blocking(self._path.is_socket)

    async def samefile(self, other_path: StrPath) -> bool:
        """Whether ``other_path`` is the same file (same device and inode)."""
        # A path object of another library may have an asynchronous stat(), which
        # pathlib would call: it is given pathlib's own path.
        if not isinstance(other_path, pathlib.PurePath):
            other_path = pathlib.Path(_plain(other_path))
        return await run_blocking(self._path.samefile, other_path)

    async def chmod(self, mode: int, *, follow_symlinks: bool = True) -> None:
        """Change the file's permission bits."""
        await run_blocking(self._path.chmod, mode, follow_symlinks=follow_symlinks)

    async def lchmod(self, mode: int) -> None:
        """Change the permission bits of the link itself."""
        await run_blocking(self._path.lchmod, mode)

    async def touch(self, mode: int = 0o666, exist_ok: bool = True) -> None:
        """Create the file, or update its times if it exists and ``exist_ok``."""
        await run_blocking(self._path.touch, mode, exist_ok)

    async def mkdir(self, mode: int = 0o777, parents: bool = False, exist_ok: bool = False) -> None:
        """Create the directory (and its parents with ``parents``)."""
        await run_blocking(self._path.mkdir, mode, parents, exist_ok)

    async def rmdir(self) -> None:
        """Remove the empty directory."""
        await run_blocking(self._path.rmdir)

    async def unlink(self, missing_ok: bool = False) -> None:
        """Remove the file or link (a missing one is no error with ``missing_ok``)."""
        await run_blocking(self._path.unlink, missing_ok)

    async def rename(self, target: StrPath) -> Self:
        """Rename to ``target``; the new path."""
        return self._derive(await run_blocking(self._path.rename, _plain(target)))

    async def replace(self, target: StrPath) -> Self:
        """Rename to ``target``, replacing what is there; the new path."""
        return self._derive(await run_blocking(self._path.replace, _plain(target)))

    async def symlink_to(self, target: AnyPath, target_is_directory: bool = False) -> None:
        """Make this path a symbolic link to ``target``."""
        await run_blocking(self._path.symlink_to, _plain(target), target_is_directory)

    async def hardlink_to(self, target: AnyPath) -> None:
        """Make this path a hard link to ``target``."""
        await run_blocking(self._path.hardlink_to, _plain(target))

    # ------------------------------------------------------------ listing

    def iterdir(self) -> AsyncIterator[Self]:
        """The directory's entries: ``async for child in p.iterdir()``."""
        return _Entries(self._path.iterdir, self._derive)

    if sys.version_info >= (3, 13):
        def glob(self, pattern: StrPath, *, case_sensitive: bool | None = None,
                 recurse_symlinks: bool = False) -> AsyncIterator[Self]:
            """The paths below this one matching the relative glob ``pattern``."""
            matches = self._path.glob(pattern,  # type: ignore[arg-type]
                                      case_sensitive=case_sensitive,
                                      recurse_symlinks=recurse_symlinks)
            return _Entries(lambda: matches, self._derive)

        def rglob(self, pattern: StrPath, *, case_sensitive: bool | None = None,
                  recurse_symlinks: bool = False) -> AsyncIterator[Self]:
            """``glob()`` with ``**/`` before ``pattern``."""
            matches = self._path.rglob(pattern,  # type: ignore[arg-type]
                                       case_sensitive=case_sensitive,
                                       recurse_symlinks=recurse_symlinks)
            return _Entries(lambda: matches, self._derive)
    else:
        def glob(self, pattern: str, *, case_sensitive: bool | None = None) -> AsyncIterator[Self]:
            """The paths below this one matching the relative glob ``pattern``."""
            matches = self._path.glob(pattern, case_sensitive=case_sensitive)
            return _Entries(lambda: matches, self._derive)

        def rglob(self, pattern: str, *, case_sensitive: bool | None = None) -> AsyncIterator[Self]:
            """``glob()`` with ``**/`` before ``pattern``."""
            matches = self._path.rglob(pattern, case_sensitive=case_sensitive)
            return _Entries(lambda: matches, self._derive)

    def walk(self, top_down: bool = True, on_error: Callable[[OSError], object] | None = None,
             follow_symlinks: bool = False) -> AsyncIterator[tuple[Self, list[str], list[str]]]:
        """``pathlib.Path.walk`` as an asynchronous iterator.

        Top-down, each directory is listed only once the step before it was taken,
        so the caller may still prune ``dirs`` in place. ``on_error`` runs in the
        worker thread.
        """
        def convert(step: WalkStep) -> tuple[Self, list[str], list[str]]:
            return self._derive(step[0]), step[1], step[2]

        return _Entries(lambda: self._path.walk(top_down, on_error, follow_symlinks), convert,
                        1 if top_down else _BATCH)

    # ------------------------------------------------------------ the file's data

    @overload
    def open(self, mode: OpenTextMode = "r", buffering: int = -1, encoding: str | None = None,
             errors: str | None = None, newline: str | None = None) -> Opening[AsyncTextFile]: ...
    @overload
    def open(self, mode: OpenBinaryMode, buffering: int = -1, encoding: None = None,
             errors: None = None, newline: None = None) -> Opening[AsyncFile]: ...
    @overload
    def open(self, mode: str, buffering: int = -1, encoding: str | None = None,
             errors: str | None = None,
             newline: str | None = None) -> Opening[AsyncFile | AsyncTextFile]: ...

    def open(self, mode: str = "r", buffering: int = -1, encoding: str | None = None,
             errors: str | None = None, newline: str | None = None) -> Opening[Any]:
        """``quorvelin.open(self, ...)``: await it for the file, or use ``async with``."""
        return _open_file(self._path, mode, buffering, encoding, errors, newline)

    async def read_bytes(self) -> bytes:
        """The file's content."""
        async with _open_file(self._path, "rb") as file:
            return await file.read()

    async def read_text(self, encoding: str | None = None, errors: str | None = None,
                        newline: str | None = None) -> str:
        """The file's content, decoded."""
        encoding = io.text_encoding(encoding)
        async with _open_file(self._path, "r", -1, encoding, errors, newline) as file:
            return await file.read()

    async def write_bytes(self, data: Buffer) -> int:
        """Replace the file's content with ``data``; the bytes written."""
        # Refused before the file is opened, so a wrong argument truncates nothing.
        with memoryview(data) as view:
            async with _open_file(self._path, "wb") as file:
                return await file.write(view)

    async def write_text(self, data: str, encoding: str | None = None, errors: str | None = None,
                         newline: str | None = None) -> int:
        """Replace the file's content with ``data`` encoded; the characters written."""
        if not isinstance(data, str):
            raise TypeError(f"data must be str, not {type(data).__name__}")
        encoding = io.text_encoding(encoding)
        async with _open_file(self._path, "w", -1, encoding, errors, newline) as file:
            return await file.write(data)
