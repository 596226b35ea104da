"""``os.path`` for asyncio: whatever asks the system is awaited.

A function that reads the file system, the working directory or the user
database (``exists``, ``isfile``, ``getmtime``, ``abspath``, ``realpath``,
``expanduser``...) is a coroutine function here: its call runs in the loop's
default executor, off the loop's thread, and returns or raises exactly what the
``os.path`` function of the same name does (a ``bytes`` path gives ``bytes``).
The functions that only work on the strings given (``join``, ``split``,
``normpath``, ``samestat``...) and the constants are ``os.path``'s own, so this
module stands in for ``os.path`` as a whole::

    import quorvelin.os.path

    cache = quorvelin.os.path.join(root, "cache")
    if await quorvelin.os.path.isdir(cache):
        ...
"""

from __future__ import annotations

import os
import sys
from os.path import (
    altsep, basename, commonpath, commonprefix, curdir, defpath, devnull, dirname, expandvars,
    extsep, isabs, join, normcase, normpath, pardir, pathsep, samestat, sep, split, splitdrive,
    splitext, splitroot, supports_unicode_filenames,
)
from typing import AnyStr, TypeAlias

from quorvelin._executor import run_blocking

_StrOrBytesPath: TypeAlias = "str | bytes | os.PathLike[str] | os.PathLike[bytes]"
_FileDescriptorOrPath: TypeAlias = "int | _StrOrBytesPath"
_AnyPath: TypeAlias = "AnyStr | os.PathLike[AnyStr]"

__all__ = [
    "abspath", "altsep", "basename", "commonpath", "commonprefix", "curdir", "defpath",
    "devnull", "dirname", "exists", "expanduser", "expandvars", "extsep", "getatime",
    "getctime", "getmtime", "getsize", "isabs", "isdir", "isfile", "isjunction", "islink",
    "ismount", "join", "lexists", "normcase", "normpath", "pardir", "pathsep", "realpath",
    "relpath", "samefile", "sameopenfile", "samestat", "sep", "split", "splitdrive", "splitext",
    "splitroot", "supports_unicode_filenames",
]


def __dir__() -> list[str]:
    return sorted(__all__)


async def exists(path: _FileDescriptorOrPath) -> bool:
    """Whether ``path`` (or an open descriptor) names something; ``False`` for a
    dangling symbolic link and where the check itself fails (``os.path.exists``)."""
    return await run_blocking(os.path.exists, path)


async def lexists(path: _StrOrBytesPath) -> bool:
    """Whether ``path`` names something, a dangling symbolic link included
    (``os.path.lexists``)."""
    return await run_blocking(os.path.lexists, path)


async def isfile(path: _FileDescriptorOrPath) -> bool:
    """Whether ``path`` is a regular file, following symbolic links (``os.path.isfile``)."""
    return await run_blocking(os.path.isfile, path)


async def isdir(s: _FileDescriptorOrPath) -> bool:
    """Whether ``s`` is a directory, following symbolic links (``os.path.isdir``)."""
    return await run_blocking(os.path.isdir, s)


async def islink(path: _StrOrBytesPath) -> bool:
    """Whether ``path`` itself is a symbolic link (``os.path.islink``)."""
    return await run_blocking(os.path.islink, path)


async def ismount(path: _StrOrBytesPath) -> bool:
    """Whether ``path`` is a mount point (``os.path.ismount``)."""
    return await run_blocking(os.path.ismount, path)


async def isjunction(path: _StrOrBytesPath) -> bool:
    """Whether ``path`` is a directory junction; Windows only has them, so elsewhere
    ``False`` once the path's type is checked (``os.path.isjunction``)."""
    return await run_blocking(os.path.isjunction, path)


if sys.version_info >= (3, 13):
    __all__ += ["isdevdrive"]

    async def isdevdrive(path: _StrOrBytesPath) -> bool:
        """Whether ``path`` lives on a Windows Dev Drive; ``False`` elsewhere
        (``os.path.isdevdrive``)."""
        return await run_blocking(os.path.isdevdrive, path)


async def getsize(filename: _FileDescriptorOrPath) -> int:
    """The size of ``filename`` in bytes, following symbolic links (``os.path.getsize``)."""
    return await run_blocking(os.path.getsize, filename)


async def getmtime(filename: _FileDescriptorOrPath) -> float:
    """When ``filename``'s data last changed, in seconds since the epoch (``os.path.getmtime``)."""
    return await run_blocking(os.path.getmtime, filename)


async def getatime(filename: _FileDescriptorOrPath) -> float:
    """When ``filename`` was last read, in seconds since the epoch (``os.path.getatime``)."""
    return await run_blocking(os.path.getatime, filename)


async def getctime(filename: _FileDescriptorOrPath) -> float:
    """When ``filename``'s metadata last changed, in seconds since the epoch
    (``os.path.getctime``)."""
    return await run_blocking(os.path.getctime, filename)


async def samefile(f1: _FileDescriptorOrPath, f2: _FileDescriptorOrPath) -> bool:
    """Whether both paths name the same file: same device and inode after following
    symbolic links (``os.path.samefile``)."""
    return await run_blocking(os.path.samefile, f1, f2)


async def sameopenfile(fp1: int, fp2: int) -> bool:
    """Whether both descriptors are open on the same file (``os.path.sameopenfile``)."""
    return await run_blocking(os.path.sameopenfile, fp1, fp2)


async def abspath(path: _AnyPath[AnyStr]) -> AnyStr:
    """``path`` made absolute against the working directory and normalized
    (``os.path.abspath``)."""
    return await run_blocking(os.path.abspath, path)


async def realpath(filename: _AnyPath[AnyStr], *, strict: bool = False) -> AnyStr:
    """``filename`` with every symbolic link resolved; with ``strict``, a missing part
    raises instead of being kept as it is (``os.path.realpath``)."""
    return await run_blocking(os.path.realpath, filename, strict=strict)


async def relpath(path: _AnyPath[AnyStr], start: _AnyPath[AnyStr] | None = None) -> AnyStr:
    """``path`` relative to ``start`` (the working directory by default)
    (``os.path.relpath``)."""
    return await run_blocking(os.path.relpath, path, start)


async def expanduser(path: _AnyPath[AnyStr]) -> AnyStr:
    """``path`` with a leading ``~`` or ``~user`` replaced by that home directory, which
    may take a look-up in the user database (``os.path.expanduser``)."""
    return await run_blocking(os.path.expanduser, path)

