"""``os`` for asyncio: its file-system calls, awaited.

Each coroutine function here runs the ``os`` call of the same name in the loop's
default executor, off the loop's thread, and returns or raises what that call
does (an ``OSError`` subclass with its errno and filename; a ``bytes`` path gives
``bytes``). ``quorvelin.os.path`` does the same for ``os.path``; its ``exists``,
``isfile``, ``isdir`` and ``getsize`` are here too. ``scandir`` reads a directory
in batches as an asynchronous iterator, ``walk`` walks a tree as one, ``copyfile``
copies as ``quorvelin.shutil.copyfile`` does (in chunks a
cancellation stops), and ``wrap`` turns any blocking function into
a coroutine function that runs the same way.
"""

from __future__ import annotations

import asyncio
import functools
import os
import threading
from collections import deque
from collections.abc import AsyncIterator, Callable, Coroutine, Generator
from typing import TYPE_CHECKING, Any, AnyStr, Generic, ParamSpec, Self, TypeAlias, TypeVar, overload

from quorvelin._copying import copyfile
from quorvelin._executor import run_blocking
from quorvelin.os import path
from quorvelin.os.path import exists, getsize, isdir, isfile

if TYPE_CHECKING:
    from os import _ScandirIterator

StrOrBytesPath: TypeAlias = "str | bytes | os.PathLike[str] | os.PathLike[bytes]"
FileDescriptorOrPath: TypeAlias = "int | StrOrBytesPath"

_P = ParamSpec("_P")
_T = TypeVar("_T")

__all__ = [
    "DirEntries", "ScandirIterator", "access", "chmod", "chown", "copyfile", "exists",
    "getcwd", "getcwdb", "getsize", "isdir", "isfile", "link", "listdir", "lstat", "makedirs",
    "mkdir", "path", "readlink", "remove", "removedirs", "rename", "renames", "replace",
    "rmdir", "scandir", "sendfile", "stat", "statvfs", "symlink", "truncate", "unlink",
    "utime", "walk", "wrap",
]


def __dir__() -> list[str]:
    return sorted(__all__)


async def stat(path: FileDescriptorOrPath, *, dir_fd: int | None = None,
               follow_symlinks: bool = True) -> os.stat_result:
    """The status of ``path`` or of an open descriptor (``os.stat``)."""
    return await run_blocking(os.stat, path, dir_fd=dir_fd, follow_symlinks=follow_symlinks)


async def lstat(path: StrOrBytesPath, *, dir_fd: int | None = None) -> os.stat_result:
    """The status of ``path`` itself, a symbolic link not followed (``os.lstat``)."""
    return await run_blocking(os.lstat, path, dir_fd=dir_fd)


async def access(path: FileDescriptorOrPath, mode: int, *, dir_fd: int | None = None,
                 effective_ids: bool = False, follow_symlinks: bool = True) -> bool:
    """Whether this process may use ``path`` as ``mode`` says (``os.F_OK``, or
    ``os.R_OK | os.W_OK | os.X_OK`` bits) (``os.access``)."""
    return await run_blocking(os.access, path, mode, dir_fd=dir_fd,
                              effective_ids=effective_ids, follow_symlinks=follow_symlinks)


async def statvfs(path: FileDescriptorOrPath) -> os.statvfs_result:
    """The status of the file system holding ``path`` (``os.statvfs``)."""
    return await run_blocking(os.statvfs, path)


async def getcwd() -> str:
    """The working directory (``os.getcwd``)."""
    return await run_blocking(os.getcwd)


async def getcwdb() -> bytes:
    """The working directory as bytes (``os.getcwdb``)."""
    return await run_blocking(os.getcwdb)


async def chmod(path: FileDescriptorOrPath, mode: int, *, dir_fd: int | None = None,
                follow_symlinks: bool = True) -> None:
    """Sets the permission bits of ``path`` (``os.chmod``)."""
    await run_blocking(os.chmod, path, mode, dir_fd=dir_fd, follow_symlinks=follow_symlinks)


async def chown(path: FileDescriptorOrPath, uid: int, gid: int, *, dir_fd: int | None = None,
                follow_symlinks: bool = True) -> None:
    """Sets the owner and group of ``path``; -1 keeps one (``os.chown``)."""
    await run_blocking(os.chown, path, uid, gid, dir_fd=dir_fd, follow_symlinks=follow_symlinks)


# os.utime tells an absent ns from any value given, None included.
_NO_NS: Any = object()


async def utime(path: FileDescriptorOrPath, times: tuple[float, float] | None = None, *,
                ns: tuple[int, int] = _NO_NS, dir_fd: int | None = None,
                follow_symlinks: bool = True) -> None:
    """Sets the access and modification times of ``path``: ``times`` in seconds or
    ``ns`` in nanoseconds, now if neither is given (``os.utime``)."""
    given = {} if ns is _NO_NS else {"ns": ns}
    await run_blocking(os.utime, path, times, dir_fd=dir_fd, follow_symlinks=follow_symlinks,
                       **given)


async def truncate(path: FileDescriptorOrPath, length: int) -> None:
    """Cuts or extends the file ``path`` to ``length`` bytes (``os.truncate``)."""
    await run_blocking(os.truncate, path, length)


async def mkdir(path: StrOrBytesPath, mode: int = 0o777, *, dir_fd: int | None = None) -> None:
    """Creates the directory ``path`` (``os.mkdir``)."""
    await run_blocking(os.mkdir, path, mode, dir_fd=dir_fd)


async def makedirs(name: StrOrBytesPath, mode: int = 0o777, exist_ok: bool = False) -> None:
    """Creates the directory ``name`` and any missing parent (``os.makedirs``)."""
    await run_blocking(os.makedirs, name, mode, exist_ok)


async def rmdir(path: StrOrBytesPath, *, dir_fd: int | None = None) -> None:
    """Removes the empty directory ``path`` (``os.rmdir``)."""
    await run_blocking(os.rmdir, path, dir_fd=dir_fd)


async def removedirs(name: StrOrBytesPath) -> None:
    """Removes the empty directory ``name``, then each parent left empty
    (``os.removedirs``)."""
    await run_blocking(os.removedirs, name)


async def remove(path: StrOrBytesPath, *, dir_fd: int | None = None) -> None:
    """Removes the file ``path`` (``os.remove``)."""
    await run_blocking(os.remove, path, dir_fd=dir_fd)


async def unlink(path: StrOrBytesPath, *, dir_fd: int | None = None) -> None:
    """Removes the file ``path`` (``os.unlink``)."""
    await run_blocking(os.unlink, path, dir_fd=dir_fd)


async def rename(src: StrOrBytesPath, dst: StrOrBytesPath, *, src_dir_fd: int | None = None,
                 dst_dir_fd: int | None = None) -> None:
    """Renames ``src`` to ``dst`` (``os.rename``)."""
    await run_blocking(os.rename, src, dst, src_dir_fd=src_dir_fd, dst_dir_fd=dst_dir_fd)


async def renames(old: StrOrBytesPath, new: StrOrBytesPath) -> None:
    """Renames ``old`` to ``new``, creating the parents ``new`` needs and removing
    those ``old`` leaves empty (``os.renames``)."""
    await run_blocking(os.renames, old, new)


async def replace(src: StrOrBytesPath, dst: StrOrBytesPath, *, src_dir_fd: int | None = None,
                  dst_dir_fd: int | None = None) -> None:
    """Renames ``src`` to ``dst``, replacing a file there (``os.replace``)."""
    await run_blocking(os.replace, src, dst, src_dir_fd=src_dir_fd, dst_dir_fd=dst_dir_fd)


async def link(src: StrOrBytesPath, dst: StrOrBytesPath, *, src_dir_fd: int | None = None,
               dst_dir_fd: int | None = None, follow_symlinks: bool = True) -> None:
    """Creates ``dst`` as a hard link to ``src`` (``os.link``)."""
    await run_blocking(os.link, src, dst, src_dir_fd=src_dir_fd, dst_dir_fd=dst_dir_fd,
                       follow_symlinks=follow_symlinks)


async def symlink(src: StrOrBytesPath, dst: StrOrBytesPath, target_is_directory: bool = False,
                  *, dir_fd: int | None = None) -> None:
    """Creates ``dst`` as a symbolic link holding ``src`` (``os.symlink``)."""
    await run_blocking(os.symlink, src, dst, target_is_directory, dir_fd=dir_fd)


async def readlink(path: AnyStr | os.PathLike[AnyStr], *, dir_fd: int | None = None) -> AnyStr:
    """What the symbolic link ``path`` holds (``os.readlink``)."""
    return await run_blocking(os.readlink, path, dir_fd=dir_fd)


async def sendfile(out_fd: int, in_fd: int, offset: int | None, count: int) -> int:
    """Copies up to ``count`` bytes from the descriptor ``in_fd`` (from ``offset``, or
    its position if None) to ``out_fd`` in the kernel; returns how many were sent
    (``os.sendfile``)."""
    return await run_blocking(os.sendfile, out_fd, in_fd, offset, count)


@overload
async def listdir(path: str | os.PathLike[str] | int | None = None) -> list[str]: ...
@overload
async def listdir(path: bytes | os.PathLike[bytes]) -> list[bytes]: ...


async def listdir(path: Any = None) -> Any:
    """The names in the directory ``path`` (``os.listdir``)."""
    return await run_blocking(os.listdir, path)


class DirEntries(list[os.DirEntry[AnyStr]], Generic[AnyStr]):
    """What ``await scandir(path)`` gives: every entry of the directory, read at once
    off the loop's thread, in a list.

    The directory is closed already. ``close()`` and ``with`` are accepted as on
    ``os.scandir``'s iterator, which aiofiles' awaited ``scandir`` gives, so code
    written for either runs unchanged.
    """

    def close(self) -> None:
        """Nothing to do: the directory was closed once listed."""

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc_info: object) -> None:
        return None


def _list_entries(path: Any) -> DirEntries[Any]:
    with os.scandir(path) as entries:
        return DirEntries(entries)


# Entries read in one trip to the executor.
_BATCH = 256


class ScandirIterator(Generic[AnyStr]):
    """What ``scandir(path)`` gives: awaited, the whole listing (``DirEntries``);
    else an asynchronous iterator over the entries, best used as an asynchronous
    context manager::

        async with quorvelin.os.scandir(path) as entries:
            async for entry in entries:
                ...

    The directory opens as the block starts (or at the first step), its entries come
    in batches each read off the loop's thread, and it closes at the end of the
    listing, at ``aclose()`` or as the block ends. Leaving ``async for`` early
    outside such a block leaves the directory open until this object is collected,
    as with ``os.scandir`` (which warns then with a ``ResourceWarning``). An entry's
    ``is_dir()`` and ``is_file()`` mostly come from the listing; its ``stat()`` may
    block.
    """

    def __init__(self, path: Any) -> None:
        self._path = path
        # Every use of os.scandir's iterator holds this: a step whose caller was
        # cancelled may still run in the executor when the next step or the close
        # starts, and the iterator must not be used by two threads at once.
        self._lock = threading.Lock()
        self._iterator: _ScandirIterator[AnyStr] | None = None
        self._closed = False
        # Filled in the executor, emptied on the loop: the entries of a step whose
        # caller was cancelled wait here for the next.
        self._entries: deque[os.DirEntry[AnyStr]] = deque()

    def __await__(self) -> Generator[Any, None, DirEntries[AnyStr]]:
        return run_blocking(_list_entries, self._path).__await__()

    async def __aenter__(self) -> Self:
        try:
            await run_blocking(self._open)
        except BaseException:
            await self.aclose()
            raise
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.aclose()

    def __aiter__(self) -> Self:
        return self

    async def __anext__(self) -> os.DirEntry[AnyStr]:
        if not self._entries and not self._closed:
            await run_blocking(self._read_batch)
        if self._entries:
            return self._entries.popleft()
        raise StopAsyncIteration

    async def aclose(self) -> None:
        """Closes the directory, off the loop's thread; the iteration ends."""
        if not self._closed:
            # Shielded: a cancelled caller must not leave the directory open.
            await asyncio.shield(run_blocking(self._close))

    def _open(self) -> None:
        with self._lock:
            self._opened()

    def _read_batch(self) -> None:
        with self._lock:
            iterator = self._opened()
            if iterator is None:
                return
            for _ in range(_BATCH):
                entry = next(iterator, None)
                if entry is None:
                    self._shut()
                    return
                self._entries.append(entry)

    def _close(self) -> None:
        with self._lock:
            self._entries.clear()
            self._shut()

    def _opened(self) -> _ScandirIterator[AnyStr] | None:
        """The open iterator (opened now if need be), or None once closed."""
        if self._iterator is None and not self._closed:
            self._iterator = os.scandir(self._path)
        return self._iterator

    def _shut(self) -> None:
        self._closed = True
        if self._iterator is not None:
            self._iterator.close()
            self._iterator = None


@overload
def scandir(path: None = None) -> ScandirIterator[str]: ...
@overload
def scandir(path: int) -> ScandirIterator[str]: ...
@overload
def scandir(path: AnyStr | os.PathLike[AnyStr]) -> ScandirIterator[AnyStr]: ...


def scandir(path: Any = None) -> Any:
    """The entries of the directory ``path`` (``os.scandir``): ``await scandir(path)``
    gives them all in a list; ``async with scandir(path) as entries`` and
    ``async for entry in entries`` read them in batches (see ``ScandirIterator``).
    Errors, such as a missing directory, are raised there, not by this call."""
    return ScandirIterator(path)


def wrap(function: Callable[_P, _T]) -> Callable[_P, Coroutine[Any, Any, _T]]:
    """``function`` as a coroutine function: each call runs it in the loop's default
    executor, off the loop's thread, and gives its result or raises its exception."""

    @functools.wraps(function)
    async def off_the_loop(*args: _P.args, **kwargs: _P.kwargs) -> _T:
        return await run_blocking(function, *args, **kwargs)

    return off_the_loop


def _walk_step(top: AnyStr, followlinks: bool) -> tuple[list[AnyStr], list[AnyStr], list[AnyStr]]:
    """One directory of ``os.walk``: its subdirectories, its other entries, and the
    subdirectories to go into (symbolic links only if followed)."""
    dirs: list[AnyStr] = []
    nondirs: list[AnyStr] = []
    into: list[AnyStr] = []
    with os.scandir(top) as entries:
        for entry in entries:
            try:
                is_dir = entry.is_dir()
            except OSError:
                is_dir = False
            (dirs if is_dir else nondirs).append(entry.name)
            if is_dir and (followlinks or not _is_symlink(entry)):
                into.append(entry.path)
    return dirs, nondirs, into


def _is_symlink(entry: os.DirEntry[AnyStr]) -> bool:
    try:
        return entry.is_symlink()
    except OSError:
        return False


def _enterable(root: AnyStr, dirs: list[AnyStr], followlinks: bool) -> list[AnyStr]:
    """The paths of ``dirs`` that ``os.walk`` goes into after a top-down step."""
    paths = [os.path.join(root, name) for name in dirs]
    return paths if followlinks else [path for path in paths if not os.path.islink(path)]


async def walk(top: AnyStr | os.PathLike[AnyStr], topdown: bool = True,
               onerror: Callable[[OSError], object] | None = None,
               followlinks: bool = False) -> AsyncIterator[tuple[AnyStr, list[AnyStr], list[AnyStr]]]:
    """``os.walk`` as an asynchronous iterator: ``async for root, dirs, files in walk(top)``.

    Each directory is listed off the loop's thread. Top-down, the caller may prune
    ``dirs`` in place, as with ``os.walk``.
    """
    # Directories still to list, and (bottom-up) the steps to yield once all below
    # them were yielded.
    stack: list[AnyStr | tuple[AnyStr, list[AnyStr], list[AnyStr]]] = [os.fspath(top)]
    while stack:
        item = stack.pop()
        if isinstance(item, tuple):
            yield item
            continue
        try:
            dirs, files, into = await run_blocking(_walk_step, item, followlinks)
        except OSError as error:
            if onerror is not None:
                onerror(error)
            continue
        if topdown:
            yield item, dirs, files
            into = await run_blocking(_enterable, item, dirs, followlinks)
        else:
            stack.append((item, dirs, files))
        stack.extend(reversed(into))


