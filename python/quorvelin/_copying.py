"""One file's data copied off the loop's thread, in chunks a cancellation can stop.

A copy is a series of steps run by the loop's default executor: the first opens
both files (with ``shutil.copyfile``'s checks) and copies the first chunk, each
following one copies the next chunk, and the one that reaches the end of the
source closes both files and copies the metadata asked for. Between steps the
loop calls the progress callback, and a cancellation takes effect there.
"""

from __future__ import annotations

import asyncio
import errno
import os
import shutil
import stat
import sys
from collections.abc import Callable
from typing import Any, BinaryIO, TypeAlias, TypeVar, cast

from quorvelin._executor import run_blocking

StrPath: TypeAlias = str | os.PathLike[str]
BytesPath: TypeAlias = bytes | os.PathLike[bytes]
StrOrBytesPath: TypeAlias = StrPath | BytesPath
Progress: TypeAlias = Callable[[int, int], object]

_PathT = TypeVar("_PathT", bound=StrOrBytesPath)
_T = TypeVar("_T")

# A step's length bounds how long a cancellation waits: 4 MiB is about a
# millisecond on tmpfs, tens of milliseconds on a disk and well under a second
# on a slow USB stick, while the hop to the executor and back (tens of
# microseconds) stays a small share of even the fastest step.
CHUNK_SIZE = 4 << 20

# The kernel's copy calls refuse some pairs of files (another file system, an old
# kernel, a file open for appending, a file system without splice...); while
# nothing was copied the next way is tried. A full device is a real answer.
_FULL = {errno.ENOSPC, errno.EDQUOT}

_BUFFER_SIZE = 1 << 20


async def settled(future: asyncio.Future[_T]) -> _T:
    """The result of a step running off the loop's thread. A cancellation waits
    for the step to end before it propagates: until then the step may still use
    the files it was given."""
    try:
        await asyncio.wait((future,))
    except asyncio.CancelledError:
        await outlast(future)
        raise
    return future.result()


async def outlast(future: asyncio.Future[Any]) -> None:
    """Waits for ``future`` to end, through any number of cancellations (the
    caller re-raises the first); its outcome is dropped."""
    while not future.done():
        try:
            await asyncio.wait((future,))
        except asyncio.CancelledError:
            pass
    if not future.cancelled():
        future.exception()


def samefile(src: Any, dst: Any) -> bool:
    """Whether the paths (``src`` may be a listing's entry) name one file."""
    try:
        if isinstance(src, os.DirEntry):
            return os.path.samestat(src.stat(), os.stat(dst))
        return os.path.samefile(src, dst)
    except OSError:
        return False


def _stat(name: Any) -> os.stat_result:
    return name.stat() if isinstance(name, os.DirEntry) else os.stat(name)


def _islink(name: Any) -> bool:
    return name.is_symlink() if isinstance(name, os.DirEntry) else os.path.islink(name)


def _refuse_named_pipes(src: Any, dst: Any) -> None:
    for name in (src, dst):
        try:
            mode = _stat(name).st_mode
        except OSError:
            continue
        if stat.S_ISFIFO(mode):
            shown = name.path if isinstance(name, os.DirEntry) else name
            raise shutil.SpecialFileError(f"`{shown!s}` is a named pipe")


class _Transfer:
    """The state of one copy. Its methods run on a worker, one at a time; the loop
    reads ``copied``, ``total`` and ``dst`` between them."""

    def __init__(self, src: Any, dst: Any, follow_symlinks: bool, into_directory: bool,
                 metadata: Callable[..., object] | None) -> None:
        self.src = src
        self.dst = dst
        self.copied = 0
        self.total = 0
        self._follow_symlinks = follow_symlinks
        self._into_directory = into_directory
        self._metadata = metadata
        self._source: BinaryIO | None = None
        self._target: BinaryIO | None = None
        # What a stopped copy undoes: a file (or link) this copy made, known by
        # its identity, or a file that was there before, left empty.
        self.linked = False
        self._made: tuple[int, int] | None = None
        self._existing: tuple[int, int] | None = None
        self._way = "range" if hasattr(os, "copy_file_range") else "sendfile"
        self._buffer: bytearray | None = None

    # ----------------------------------------------------------- worker steps

    def begin(self) -> bool:
        """Checks and opens as ``shutil.copyfile`` does, then the first chunk;
        true once the copy is complete."""
        if self._into_directory and os.path.isdir(self.dst):
            self.dst = os.path.join(self.dst, os.path.basename(self.src))
        src, dst = self.src, self.dst
        sys.audit("shutil.copyfile", src, dst)
        if samefile(src, dst):
            raise shutil.SameFileError(f"{src!r} and {dst!r} are the same file")
        _refuse_named_pipes(src, dst)
        if not self._follow_symlinks and _islink(src):
            os.symlink(os.readlink(src), dst)
            link = os.lstat(dst)
            self._made = _identity(link)
            self.linked = True
            self._finish()
            return True
        self._source = cast(BinaryIO, open(src, "rb", buffering=0))
        try:
            self._target = self._open_target(dst)
        except IsADirectoryError as error:
            self._close()
            if not os.path.exists(dst):
                raise FileNotFoundError(f"Directory does not exist: {dst!s}") from error
            raise
        except BaseException:
            self._close()
            raise
        self.total = os.fstat(self._source.fileno()).st_size
        return self.advance()

    def _open_target(self, dst: Any) -> BinaryIO:
        """``open(dst, "wb")``, knowing whether the file was made here."""
        try:
            target = open(dst, "xb", buffering=0)
            made = True
        except FileExistsError:
            # A symbolic link counts as existing even when its target does not:
            # "wb" then makes the target, which is not ours to remove by this name.
            target = open(dst, "wb", buffering=0)
            made = False
        info = os.fstat(target.fileno())
        if made:
            self._made = (info.st_dev, info.st_ino)
        else:
            self._existing = (info.st_dev, info.st_ino)
        return cast(BinaryIO, target)

    def advance(self) -> bool:
        """Copies the next chunk; true once the copy is complete."""
        assert self._source is not None and self._target is not None
        try:
            start = self.copied
            while self.copied - start < CHUNK_SIZE:
                count = self._copy_some(CHUNK_SIZE - (self.copied - start))
                if count == 0:
                    break
                self.copied += count
            else:
                return False
        except BaseException:
            self._close()
            raise
        self._close()
        self._finish()
        return True

    def _copy_some(self, limit: int) -> int:
        assert self._source is not None and self._target is not None
        source, target = self._source.fileno(), self._target.fileno()
        if self._way != "read":
            try:
                if self._way == "range":
                    count = os.copy_file_range(source, target, limit)
                else:
                    count = os.sendfile(target, source, self.copied, limit)
            except OSError as error:
                error.filename = self._source.name
                error.filename2 = self._target.name
                if error.errno in _FULL or self.copied:
                    raise
                self._way = "sendfile" if self._way == "range" else "read"
                return self._copy_some(limit)
            if count or self.copied:
                return count
            # Nothing at the very start: an empty file, or one whose size the
            # kernel does not know (/proc, /sys) that only read() can copy.
            self._way = "read"
        return self._read_and_write(source, target, limit)

    def _read_and_write(self, source: int, target: int, limit: int) -> int:
        if self._buffer is None:
            self._buffer = bytearray(_BUFFER_SIZE)
        with memoryview(self._buffer) as buffer:
            count = os.readv(source, [buffer[:min(limit, _BUFFER_SIZE)]])
            written = 0
            while written < count:
                written += os.write(target, buffer[written:count])
        return count

    def _finish(self) -> None:
        if self._metadata is not None:
            self._metadata(self.src, self.dst, follow_symlinks=self._follow_symlinks)

    def _close(self) -> None:
        source, target, self._source, self._target = self._source, self._target, None, None
        try:
            if target is not None:
                target.close()
        finally:
            if source is not None:
                source.close()

    def abandon(self) -> None:
        """Undoes what a stopped copy left: removes the file or link it made, or
        empties the file that was there (its old data went at the open)."""
        still_open = self._target is not None
        try:
            if still_open and self._existing is not None:
                assert self._target is not None
                os.ftruncate(self._target.fileno(), 0)
        except OSError:
            pass
        try:
            self._close()
        except OSError:
            pass
        try:
            if self._existing is not None and not still_open:
                if _identity(os.stat(self.dst)) == self._existing:
                    os.truncate(self.dst, 0)
            elif self._made is not None and _identity(os.lstat(self.dst)) == self._made:
                os.unlink(self.dst)
        except OSError:
            pass


def _identity(info: os.stat_result) -> tuple[int, int]:
    return info.st_dev, info.st_ino


async def transfer(src: Any, dst: Any, *, follow_symlinks: bool, progress: Progress | None,
                   into_directory: bool = False,
                   metadata: Callable[..., object] | None = None) -> Any:
    """Copies ``src`` to ``dst`` step by step; returns the destination used.

    When the copy stops for any reason but an ``OSError`` of its own (a
    cancellation, an exception from ``progress``), the file it made is removed,
    and a file that was there before is left empty.
    """
    copy = _Transfer(src, dst, follow_symlinks, into_directory, metadata)
    reported = (-1, -1)
    try:
        done = await settled(run_blocking(copy.begin))
        while True:
            # A step that only found the end repeats nothing the last call said.
            now = (copy.copied, copy.copied if done else max(copy.total, copy.copied))
            if progress is not None and not copy.linked and now != reported:
                reported = now
                progress(*now)
            if done:
                return copy.dst
            done = await settled(run_blocking(copy.advance))
    except OSError:
        raise
    except BaseException:
        await outlast(run_blocking(copy.abandon))
        raise


async def copyfile(src: StrOrBytesPath, dst: _PathT, *, follow_symlinks: bool = True,
                   progress: Progress | None = None) -> _PathT:
    """``shutil.copyfile``: the data of ``src`` into ``dst``; returns ``dst``.

    The data goes in chunks of a few MiB, off the loop's thread (the kernel
    copies when it can: ``os.copy_file_range``, then ``os.sendfile``, else a read
    and write loop). ``progress(copied, total)``, when given, is called on the
    loop's thread after each chunk; its last call has ``copied == total``.

    A cancellation stops the copy between chunks: a ``dst`` this call created is
    removed, and a ``dst`` that existed (already truncated by the copy, as the
    builtin does) is left empty rather than holding part of ``src``. An
    ``OSError`` leaves ``dst`` as the builtin leaves it.
    """
    return cast(_PathT, await transfer(src, dst, follow_symlinks=follow_symlinks, progress=progress))
