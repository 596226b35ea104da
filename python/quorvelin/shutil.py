"""``shutil``'s file-system functions, awaited.

Each takes the builtin's arguments, returns what it returns and raises what it
raises (its own ``Error``, ``SameFileError`` and ``SpecialFileError`` classes
included), with every file-system call off the loop's thread. File data goes in
chunks of a few MiB, so a cancellation stops a copy, a tree's copy, a move or a
tree's removal promptly; ``copyfile``, ``copy`` and ``copy2`` take a
``progress(copied, total)`` callback, called on the loop's thread after each
chunk (give ``functools.partial(copy2, progress=...)`` as ``copy_function`` to
follow each file of ``copytree`` or ``move``).

Left to the builtin: ``copyfileobj`` (it works on file objects, not paths),
the archive functions (``make_archive``, ``unpack_archive`` and their
registries: long runs no step of which could be stopped, and some formats change
the process's working directory) and ``get_terminal_size`` (no file system).
"""

from __future__ import annotations

import asyncio
import inspect
import os
import shutil as _shutil
import sys
import threading
from collections.abc import Callable, Iterable
from typing import Any, TypeAlias, TypeVar, overload

from quorvelin._copying import (
    BytesPath,
    Progress,
    StrOrBytesPath,
    StrPath,
    copyfile,
    outlast,
    samefile,
    settled,
    transfer,
)
from quorvelin._executor import run_blocking

__all__ = [
    "Error", "SameFileError", "SpecialFileError", "chown", "copy", "copy2", "copyfile",
    "copymode", "copystat", "copytree", "disk_usage", "ignore_patterns", "move", "rmtree",
    "which",
]

Error = _shutil.Error
SameFileError = _shutil.SameFileError
SpecialFileError = _shutil.SpecialFileError
ignore_patterns = _shutil.ignore_patterns

_StrPathT = TypeVar("_StrPathT", bound=StrPath)
_BytesPathT = TypeVar("_BytesPathT", bound=BytesPath)
_CopyFunction: TypeAlias = Callable[[Any, Any], object]
_OnExc: TypeAlias = Callable[[Callable[..., Any], Any, BaseException], object]
_OnError: TypeAlias = Callable[[Callable[..., Any], Any, Any], object]


def __dir__() -> list[str]:
    return list(__all__)


# ------------------------------------------------------------------ one file


@overload
async def copy(src: StrPath, dst: _StrPathT, *, follow_symlinks: bool = True,
               progress: Progress | None = None) -> _StrPathT | str: ...
@overload
async def copy(src: BytesPath, dst: _BytesPathT, *, follow_symlinks: bool = True,
               progress: Progress | None = None) -> _BytesPathT | bytes: ...


async def copy(src: Any, dst: Any, *, follow_symlinks: bool = True,
               progress: Progress | None = None) -> Any:
    """``shutil.copy``: data and mode bits; ``dst`` may be a directory to copy
    into. Returns the file's destination.

    Copies as ``copyfile`` does (chunks, ``progress``, cancellation); a
    cancellation before the mode is set undoes the copy the same way.
    """
    return await transfer(src, dst, follow_symlinks=follow_symlinks, progress=progress,
                          into_directory=True, metadata=_shutil.copymode)


@overload
async def copy2(src: StrPath, dst: _StrPathT, *, follow_symlinks: bool = True,
                progress: Progress | None = None) -> _StrPathT | str: ...
@overload
async def copy2(src: BytesPath, dst: _BytesPathT, *, follow_symlinks: bool = True,
                progress: Progress | None = None) -> _BytesPathT | bytes: ...


async def copy2(src: Any, dst: Any, *, follow_symlinks: bool = True,
                progress: Progress | None = None) -> Any:
    """``shutil.copy2``: data and metadata (``copystat``); ``dst`` may be a
    directory to copy into. Returns the file's destination.

    Copies as ``copyfile`` does (chunks, ``progress``, cancellation); a
    cancellation before the metadata is set undoes the copy the same way.
    """
    return await transfer(src, dst, follow_symlinks=follow_symlinks, progress=progress,
                          into_directory=True, metadata=_shutil.copystat)


async def copymode(src: StrOrBytesPath, dst: StrOrBytesPath, *,
                   follow_symlinks: bool = True) -> None:
    """``shutil.copymode``: the permission bits of ``src`` onto ``dst``."""
    await settled(run_blocking(_shutil.copymode, src, dst, follow_symlinks=follow_symlinks))


async def copystat(src: StrOrBytesPath, dst: StrOrBytesPath, *,
                   follow_symlinks: bool = True) -> None:
    """``shutil.copystat``: permission bits, times, flags and extended attributes
    of ``src`` onto ``dst``."""
    await settled(run_blocking(_shutil.copystat, src, dst, follow_symlinks=follow_symlinks))


async def _call_copy_function(copy_function: _CopyFunction, src: Any, dst: Any) -> None:
    """An asynchronous copy function is awaited on the loop; a plain one (such as
    the builtin ``shutil.copy2``) runs off the loop's thread."""
    if inspect.iscoroutinefunction(copy_function):
        await copy_function(src, dst)
        return
    outcome = await settled(run_blocking(copy_function, src, dst))
    if inspect.isawaitable(outcome):
        await outcome


# ------------------------------------------------------------------ copytree


def _listing(src: Any) -> list[os.DirEntry[Any]]:
    with os.scandir(src) as entries:
        return list(entries)


def _plan_directory(entries: list[os.DirEntry[Any]], ignored: Iterable[Any], src: Any,
                    dst: Any, symlinks: bool, ignore_dangling_symlinks: bool,
                    dirs_exist_ok: bool, pass_entries: bool) -> list[tuple[str, Any, Any, Any]]:
    """Makes ``dst`` and the symbolic links kept as links; returns what remains, in
    the listing's order: ``(kind, source, destination, source's path)`` with kind
    ``"tree"`` or ``"file"``, or ``("error", None, None, (src, dst, text))``."""
    os.makedirs(dst, exist_ok=dirs_exist_ok)
    plan: list[tuple[str, Any, Any, Any]] = []
    for entry in entries:
        if entry.name in ignored:
            continue
        srcname = os.path.join(src, entry.name)
        dstname = os.path.join(dst, entry.name)
        source = entry if pass_entries else srcname
        try:
            if entry.is_symlink():
                linkto = os.readlink(srcname)
                if symlinks:
                    os.symlink(linkto, dstname)
                    _shutil.copystat(source, dstname, follow_symlinks=False)
                    continue
                # As the builtin does, the link's text is looked up from the
                # working directory.
                if not os.path.exists(linkto) and ignore_dangling_symlinks:
                    continue
            plan.append(("tree" if entry.is_dir() else "file", source, dstname, srcname))
        except OSError as why:
            plan.append(("error", None, None, (srcname, dstname, str(why))))
    return plan


@overload
async def copytree(src: StrPath, dst: _StrPathT, symlinks: bool = False,
                   ignore: Callable[[str, list[str]], Iterable[str]] | None = None,
                   copy_function: _CopyFunction = ..., ignore_dangling_symlinks: bool = False,
                   dirs_exist_ok: bool = False) -> _StrPathT: ...
@overload
async def copytree(src: BytesPath, dst: _BytesPathT, symlinks: bool = False,
                   ignore: Callable[[bytes, list[bytes]], Iterable[bytes]] | None = None,
                   copy_function: _CopyFunction = ..., ignore_dangling_symlinks: bool = False,
                   dirs_exist_ok: bool = False) -> _BytesPathT: ...


async def copytree(src: Any, dst: Any, symlinks: bool = False,
                   ignore: Callable[[Any, list[Any]], Iterable[Any]] | None = None,
                   copy_function: _CopyFunction = copy2, ignore_dangling_symlinks: bool = False,
                   dirs_exist_ok: bool = False) -> Any:
    """``shutil.copytree``: copies the tree at ``src`` to ``dst``; returns ``dst``.

    Errors on single entries are gathered into one ``Error`` whose first argument
    lists ``(source, destination, text)``, as the builtin does. ``ignore`` is
    called on the loop's thread; ``copy_function`` (default ``copy2``) may be an
    asynchronous function, awaited, or a plain one, run off the loop's thread.

    A cancellation stops the copy between files and between chunks of a file.
    What is already copied stays, complete (the file being copied is removed, or
    emptied if it was there before): ``dst`` may have held files before the call
    (``dirs_exist_ok``), so no more can be removed without guessing, and a
    cancellation, often a timeout on a slow device, must not start a long clean-up
    of its own. The directories' metadata of an unfinished copy is not set.
    """
    sys.audit("shutil.copytree", src, dst)
    entries = await settled(run_blocking(_listing, src))
    ignored = ignore(os.fspath(src), [entry.name for entry in entries]) if ignore is not None else ()
    pass_entries = copy_function is copy2 or copy_function is copy
    plan = await settled(run_blocking(_plan_directory, entries, ignored, src, dst, symlinks,
                                      ignore_dangling_symlinks, dirs_exist_ok, pass_entries))
    errors: list[Any] = []
    for kind, source, dstname, srcname in plan:
        if kind == "error":
            errors.append(srcname)
            continue
        try:
            if kind == "tree":
                await copytree(source, dstname, symlinks, ignore, copy_function,
                               ignore_dangling_symlinks, dirs_exist_ok)
            else:
                await _call_copy_function(copy_function, source, dstname)
        except Error as error:
            errors.extend(error.args[0])
        except OSError as why:
            errors.append((srcname, dstname, str(why)))
    try:
        await settled(run_blocking(_shutil.copystat, src, dst))
    except OSError as why:
        errors.append((src, dst, str(why)))
    if errors:
        raise Error(errors)
    return dst


# ------------------------------------------------------------------- rmtree


class _Stopped(Exception):
    """The removal's task was cancelled."""


# Each pending action of a removal: the call to make (os.lstat to go into a
# directory, os.close, os.rmdir), the descriptor it uses, the path it reports and
# the listing's entry of that path (None at the top).
_Action: TypeAlias = tuple[Callable[..., Any], Any, Any, "os.DirEntry[str] | None"]


def _remove_tree(path: Any, dir_fd: int | None, onexc: _OnExc, stop: threading.Event) -> None:
    """Removes the tree at ``path`` through descriptors, so that a directory
    swapped for a symbolic link mid-way cannot lead outside it; checks ``stop``
    between entries."""
    pending: list[_Action] = [(os.lstat, dir_fd, path, None)]
    try:
        while pending:
            _take_action(pending, onexc, stop)
    finally:
        while pending:
            call, descriptor, shown, _ = pending.pop()
            if call is os.close:
                try:
                    os.close(descriptor)
                except OSError as error:
                    onexc(os.close, shown, error)


def _take_action(pending: list[_Action], onexc: _OnExc, stop: threading.Event) -> None:
    if stop.is_set():
        raise _Stopped
    call, parent, path, entry = pending.pop()
    name = path if entry is None else entry.name
    # The call an error is reported with: the one under way.
    reported: Callable[..., Any] = call
    try:
        if call is os.close:
            os.close(parent)
            return
        if call is os.rmdir:
            os.rmdir(name, dir_fd=parent)
            return
        seen = os.lstat(name, dir_fd=parent) if entry is None else entry.stat(follow_symlinks=False)
        reported = os.open
        directory = os.open(name, os.O_RDONLY | os.O_NONBLOCK, dir_fd=parent)
        reported = os.path.islink
        try:
            if not os.path.samestat(seen, os.fstat(directory)):
                raise OSError("Cannot call rmtree on a symbolic link")
            pending.append((os.rmdir, parent, path, entry))
        finally:
            pending.append((os.close, directory, path, entry))
        reported = os.scandir
        with os.scandir(directory) as listing:
            children = list(listing)
        for child in children:
            if stop.is_set():
                raise _Stopped
            _remove_child(child, directory, os.path.join(path, child.name), pending, onexc)
    except FileNotFoundError as error:
        # Something else removed it: only the top and a close are worth a word.
        if entry is None or reported is os.close:
            error.filename = path
            onexc(reported, path, error)
    except OSError as error:
        # 3.12's refusal of a symbolic link names no file; 3.13's names it.
        if reported is not os.path.islink or sys.version_info >= (3, 13):
            error.filename = path
        onexc(reported, path, error)


def _remove_child(child: os.DirEntry[str], directory: int, path: str,
                  pending: list[_Action], onexc: _OnExc) -> None:
    try:
        if child.is_dir(follow_symlinks=False):
            pending.append((os.lstat, directory, path, child))
            return
    except FileNotFoundError:
        return
    except OSError:
        pass
    try:
        os.unlink(child.name, dir_fd=directory)
    except FileNotFoundError:
        pass
    except OSError as error:
        onexc(os.unlink, path, error)


def _error_handler(ignore_errors: bool, onerror: _OnError | None,
                   onexc: _OnExc | None) -> _OnExc:
    if ignore_errors:
        return lambda call, path, error: None
    if onexc is not None:
        return onexc
    if onerror is not None:
        handler = onerror
        return lambda call, path, error: handler(call, path, (type(error), error,
                                                              error.__traceback__))

    def raise_it(call: Callable[..., Any], path: Any, error: BaseException) -> None:
        raise error

    return raise_it


async def rmtree(path: StrOrBytesPath, ignore_errors: bool = False,
                 onerror: _OnError | None = None, *, onexc: _OnExc | None = None,
                 dir_fd: int | None = None) -> None:
    """``shutil.rmtree``: removes the tree at ``path`` (relative to ``dir_fd`` when
    given). Refuses a symbolic link, and follows none: each directory is opened and
    listed through descriptors, as the builtin does where it can.

    ``onexc(function, path, exception)`` (or the older ``onerror`` with an
    exception triple) handles each error, as with the builtin; it is called on the
    worker thread doing the removal, where a handler's usual work (changing a
    mode and trying again) belongs.

    A cancellation stops the removal between entries: what was not reached stays.
    """
    sys.audit("shutil.rmtree", path, dir_fd)
    handler = _error_handler(ignore_errors, onerror, onexc)
    if isinstance(path, bytes):
        path = os.fsdecode(path)
    stop = threading.Event()
    removal = run_blocking(_remove_tree, path, dir_fd, handler, stop)
    try:
        await asyncio.wait((removal,))
    except asyncio.CancelledError:
        stop.set()
        await outlast(removal)
        raise
    removal.result()


rmtree.avoids_symlink_attacks = True  # type: ignore[attr-defined]


# --------------------------------------------------------------------- move


def _basename(path: Any) -> Any:
    """The last part of ``path``, a trailing separator ignored (a str path only,
    as with the builtin)."""
    return os.path.basename(os.fspath(path).rstrip(os.path.sep + (os.path.altsep or "")))


def _inside(src: Any, dst: Any) -> bool:
    """Whether ``dst`` is ``src`` or below it, by their absolute paths."""
    src, dst = os.path.abspath(src), os.path.abspath(dst)
    src = src if src.endswith(os.path.sep) else src + os.path.sep
    dst = dst if dst.endswith(os.path.sep) else dst + os.path.sep
    return bool(dst.startswith(src))


def _start_move(src: Any, dst: Any) -> tuple[str, Any]:
    """Moves by renaming when it can (or remakes a symbolic link); otherwise says
    what is to be copied: ``(kind, destination)``, kind one of ``"done"``,
    ``"tree"``, ``"file"``."""
    real_dst = dst
    if os.path.isdir(dst):
        if samefile(src, dst) and not os.path.islink(src):
            os.rename(src, dst)
            return "done", None
        real_dst = os.path.join(dst, _basename(src))
        if os.path.exists(real_dst):
            raise Error(f"Destination path '{real_dst!s}' already exists")
    try:
        os.rename(src, real_dst)
    except OSError:
        if os.path.islink(src):
            os.symlink(os.readlink(src), real_dst)
            os.unlink(src)
        elif os.path.isdir(src):
            if _inside(src, dst):
                raise Error(f"Cannot move a directory '{src!s}' into itself '{dst!s}'.") from None
            return "tree", real_dst
        else:
            return "file", real_dst
    return "done", real_dst


async def move(src: StrPath, dst: _StrPathT,
               copy_function: _CopyFunction = copy2) -> _StrPathT | str | None:
    """``shutil.move``: renames ``src`` to ``dst`` (into ``dst`` when it is a
    directory); across file systems, copies (``copy_function``, or ``copytree``
    with it for a directory) and then removes ``src``. Returns the destination
    (``None``, as the builtin, when ``dst`` is the directory ``src`` itself).

    A cancellation during the copy stops it as ``copytree`` and ``copy2`` stop:
    ``src`` is whole (it is removed only once its copy is complete), and the
    destination holds complete files only. One during the removal of ``src``
    leaves the complete copy and what remains of ``src``.
    """
    sys.audit("shutil.move", src, dst)
    kind, real_dst = await settled(run_blocking(_start_move, src, dst))
    if kind == "tree":
        await copytree(src, real_dst, copy_function=copy_function, symlinks=True)
        await rmtree(src)
    elif kind == "file":
        await _call_copy_function(copy_function, src, real_dst)
        await settled(run_blocking(os.unlink, src))
    return real_dst  # type: ignore[no-any-return]


# -------------------------------------------------------------------- others


async def disk_usage(path: int | StrOrBytesPath) -> _shutil._ntuple_diskusage:
    """``shutil.disk_usage``: ``(total, used, free)`` bytes of the file system
    holding ``path``."""
    return await settled(run_blocking(_shutil.disk_usage, path))


def _change_owner(path: Any, user: Any, group: Any, dir_fd: int | None,
                  follow_symlinks: bool) -> None:
    import grp
    import pwd

    uid = gid = -1
    if isinstance(user, str):
        try:
            uid = pwd.getpwnam(user).pw_uid
        except KeyError:
            raise LookupError(f"no such user: {user!r}") from None
    elif user is not None:
        uid = user
    if group is not None and not isinstance(group, int):
        try:
            gid = grp.getgrnam(group).gr_gid
        except KeyError:
            raise LookupError(f"no such group: {group!r}") from None
    elif group is not None:
        gid = group
    os.chown(path, uid, gid, dir_fd=dir_fd, follow_symlinks=follow_symlinks)


async def chown(path: int | StrOrBytesPath, user: str | int | None = None,
                group: str | int | None = None, *, dir_fd: int | None = None,
                follow_symlinks: bool = True) -> None:
    """``shutil.chown``: sets the owner and group of ``path``, given by name or
    number; the names are looked up off the loop's thread too (a user database may
    be on the network)."""
    sys.audit("shutil.chown", path, user, group)
    if user is None and group is None:
        raise ValueError("user and/or group must be set")
    await settled(run_blocking(_change_owner, path, user, group, dir_fd, follow_symlinks))


@overload
async def which(cmd: StrPath, mode: int = os.F_OK | os.X_OK,
                path: StrPath | None = None) -> str | None: ...
@overload
async def which(cmd: bytes, mode: int = os.F_OK | os.X_OK,
                path: StrPath | None = None) -> bytes | None: ...


async def which(cmd: Any, mode: int = os.F_OK | os.X_OK, path: Any = None) -> Any:
    """``shutil.which``: the path of the command ``cmd`` found in ``path`` (default
    ``PATH``), or ``None``."""
    return await settled(run_blocking(_shutil.which, cmd, mode, path))
