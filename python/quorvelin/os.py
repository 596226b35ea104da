"""File-system calls of ``os`` (and ``os.path``, ``shutil.copyfile``), awaited.

Each runs in the loop's default executor, off the loop's thread, and raises what
the call it mirrors raises.
"""

from __future__ import annotations

import errno
import os
import shutil
import stat as _stat
from collections.abc import AsyncIterator, Callable
from typing import Any, AnyStr, TypeAlias, overload

from quorvelin._executor import run_blocking

StrOrBytesPath: TypeAlias = "str | bytes | os.PathLike[str] | os.PathLike[bytes]"
FileDescriptorOrPath: TypeAlias = "int | StrOrBytesPath"

__all__ = [
    "access", "copyfile", "exists", "getsize", "isdir", "isfile", "listdir", "lstat",
    "makedirs", "mkdir", "remove", "rename", "replace", "rmdir", "scandir", "stat",
    "unlink", "walk",
]


async def stat(path: FileDescriptorOrPath, *, dir_fd: int | None = None,
               follow_symlinks: bool = True) -> os.stat_result:
    """``os.stat``."""
    return await run_blocking(os.stat, path, dir_fd=dir_fd, follow_symlinks=follow_symlinks)


async def lstat(path: StrOrBytesPath, *, dir_fd: int | None = None) -> os.stat_result:
    """``os.lstat``."""
    return await run_blocking(os.lstat, path, dir_fd=dir_fd)


async def exists(path: FileDescriptorOrPath) -> bool:
    """``os.path.exists``."""
    return await run_blocking(os.path.exists, path)


async def isfile(path: FileDescriptorOrPath) -> bool:
    """``os.path.isfile``."""
    return await run_blocking(os.path.isfile, path)


async def isdir(path: FileDescriptorOrPath) -> bool:
    """``os.path.isdir``."""
    return await run_blocking(os.path.isdir, path)


async def getsize(path: FileDescriptorOrPath) -> int:
    """``os.path.getsize``."""
    return await run_blocking(os.path.getsize, path)


async def access(path: FileDescriptorOrPath, mode: int, *, dir_fd: int | None = None,
                 effective_ids: bool = False, follow_symlinks: bool = True) -> bool:
    """``os.access``."""
    return await run_blocking(os.access, path, mode, dir_fd=dir_fd,
                              effective_ids=effective_ids, follow_symlinks=follow_symlinks)


async def remove(path: StrOrBytesPath, *, dir_fd: int | None = None) -> None:
    """``os.remove``."""
    await run_blocking(os.remove, path, dir_fd=dir_fd)


async def unlink(path: StrOrBytesPath, *, dir_fd: int | None = None) -> None:
    """``os.unlink``."""
    await run_blocking(os.unlink, path, dir_fd=dir_fd)


async def rename(src: StrOrBytesPath, dst: StrOrBytesPath, *, src_dir_fd: int | None = None,
                 dst_dir_fd: int | None = None) -> None:
    """``os.rename``."""
    await run_blocking(os.rename, src, dst, src_dir_fd=src_dir_fd, dst_dir_fd=dst_dir_fd)


async def replace(src: StrOrBytesPath, dst: StrOrBytesPath, *, src_dir_fd: int | None = None,
                  dst_dir_fd: int | None = None) -> None:
    """``os.replace``."""
    await run_blocking(os.replace, src, dst, src_dir_fd=src_dir_fd, dst_dir_fd=dst_dir_fd)


async def mkdir(path: StrOrBytesPath, mode: int = 0o777, *, dir_fd: int | None = None) -> None:
    """``os.mkdir``."""
    await run_blocking(os.mkdir, path, mode, dir_fd=dir_fd)


async def makedirs(name: StrOrBytesPath, mode: int = 0o777, exist_ok: bool = False) -> None:
    """``os.makedirs``."""
    await run_blocking(os.makedirs, name, mode, exist_ok)


async def rmdir(path: StrOrBytesPath, *, dir_fd: int | None = None) -> None:
    """``os.rmdir``."""
    await run_blocking(os.rmdir, path, dir_fd=dir_fd)


@overload
async def listdir(path: str | os.PathLike[str] | int = ".") -> list[str]: ...
@overload
async def listdir(path: bytes | os.PathLike[bytes]) -> list[bytes]: ...


async def listdir(path: Any = ".") -> Any:
    """``os.listdir``."""
    return await run_blocking(os.listdir, path)


@overload
async def scandir(path: str | os.PathLike[str] | int = ".") -> list[os.DirEntry[str]]: ...
@overload
async def scandir(path: bytes | os.PathLike[bytes]) -> list[os.DirEntry[bytes]]: ...


async def scandir(path: Any = ".") -> Any:
    """``os.scandir``'s entries, as a list (their ``is_dir()`` and ``is_file()`` come
    from the directory's listing on most file systems; their ``stat()`` may block)."""
    return await run_blocking(_scan_entries, path)


def _scan_entries(path: Any) -> list[os.DirEntry[Any]]:
    with os.scandir(path) as entries:
        return list(entries)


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


def _copy_data(src: StrOrBytesPath, dst: StrOrBytesPath) -> None:
    with open(src, "rb") as source:
        try:
            with open(dst, "wb") as target:
                _copy_descriptors(source.fileno(), target.fileno())
        except IsADirectoryError as error:
            # shutil.copyfile's error for a directory as destination.
            if os.path.exists(dst):
                raise
            raise FileNotFoundError(f"Directory does not exist: {dst!s}") from error


def _copy_descriptors(source: int, target: int) -> None:
    """The kernel copies (copy_file_range, then sendfile) when it can, else a loop."""
    size = max(os.fstat(source).st_size, 1 << 20)
    for copy in (_copy_with_range, _copy_with_sendfile):
        try:
            if copy(source, target, size):
                return
        except OSError as error:
            # Not for these files (another file system, an old kernel...): try the next
            # way while nothing was copied; an error after that is a real one.
            if error.errno not in _UNSUPPORTED or os.lseek(target, 0, os.SEEK_CUR) != 0:
                raise
    while data := os.read(source, 1 << 20):
        view = memoryview(data)
        while view:
            view = view[os.write(target, view):]


_UNSUPPORTED = {errno.EXDEV, errno.ENOSYS, errno.EINVAL, errno.EOPNOTSUPP, errno.ENOTSUP,
                errno.EBADF, errno.EPERM, errno.ETXTBSY}


def _copy_with_range(source: int, target: int, size: int) -> bool:
    if not hasattr(os, "copy_file_range"):
        return False
    while os.copy_file_range(source, target, size):
        pass
    return True


def _copy_with_sendfile(source: int, target: int, size: int) -> bool:
    if not hasattr(os, "sendfile"):
        return False
    offset = 0
    while sent := os.sendfile(target, source, offset, size):
        offset += sent
    os.lseek(source, offset, os.SEEK_SET)
    return True


def _copyfile(src: StrOrBytesPath, dst: StrOrBytesPath, follow_symlinks: bool) -> None:
    if _same_file(src, dst):
        raise shutil.SameFileError(f"{src!r} and {dst!r} are the same file")
    for name in (src, dst):
        try:
            mode = os.stat(name).st_mode
        except OSError:
            continue
        if _stat.S_ISFIFO(mode):
            raise shutil.SpecialFileError(f"`{name!s}` is a named pipe")
    if not follow_symlinks and os.path.islink(src):
        os.symlink(os.readlink(os.fsdecode(src)), dst)
        return
    _copy_data(src, dst)


def _same_file(src: StrOrBytesPath, dst: StrOrBytesPath) -> bool:
    try:
        return os.path.samefile(src, dst)
    except OSError:
        return False


async def copyfile(src: StrOrBytesPath, dst: StrOrBytesPath, *,
                   follow_symlinks: bool = True) -> StrOrBytesPath:
    """``shutil.copyfile``: the data of ``src`` into ``dst``; returns ``dst``.

    The kernel copies when it can (``os.copy_file_range``, then ``os.sendfile``);
    otherwise a read and write loop does, off the loop's thread either way.
    """
    await run_blocking(_copyfile, src, dst, follow_symlinks)
    return dst
