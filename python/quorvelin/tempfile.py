"""``tempfile``'s named file and directory as asynchronous context managers.

Creation and removal run off the loop's thread.
"""

from __future__ import annotations

import io
import operator
import os
import shutil
import tempfile as _tempfile
from types import TracebackType
from typing import Any, Generic, TypeVar, overload

from quorvelin._binary import AsyncFile
from quorvelin._executor import run_blocking
from quorvelin._mode_types import OpenBinaryMode, OpenTextMode
from quorvelin._modes import parse_mode
from quorvelin._open import _open
from quorvelin._text import AsyncTextFile

__all__ = ["NamedTemporaryFile", "TemporaryDirectory"]

_F = TypeVar("_F", bound="AsyncFile | AsyncTextFile")


class _NamedTemporaryFile(Generic[_F]):
    """``async with NamedTemporaryFile(...) as f``: a file with a ``name`` in the file
    system, closed and (with ``delete``) removed when the block ends."""

    def __init__(self, mode: str, buffering: int, encoding: str | None, newline: str | None,
                 suffix: str | None, prefix: str | None, dir: str | os.PathLike[str] | None,
                 delete: bool, errors: str | None) -> None:
        self._mode = mode
        self._parsed = parse_mode(mode, encoding, errors, newline)
        self._buffering = operator.index(buffering)
        self._encoding = encoding if self._parsed.binary else io.text_encoding(encoding, 3)
        self._errors = errors
        self._newline = newline
        self._where = (suffix, prefix, dir)
        self._delete = delete
        self._file: _F | None = None

    async def __aenter__(self) -> _F:
        suffix, prefix, folder = self._where
        fd, path = await run_blocking(_tempfile.mkstemp, suffix, prefix, folder)
        try:
            file = await _open(fd, self._parsed, self._mode, self._buffering, self._encoding,
                               self._errors, self._newline, True, name=path)
        except BaseException:
            if self._delete:
                await run_blocking(os.unlink, path)
            raise
        self._file = file  # type: ignore[assignment]
        return file  # type: ignore[return-value]

    async def __aexit__(self, exc_type: type[BaseException] | None,
                        exc: BaseException | None, tb: TracebackType | None) -> None:
        file, self._file = self._file, None
        if file is None:
            return
        try:
            await file.close()
        finally:
            if self._delete:
                await run_blocking(_remove_if_there, file.name)


def _remove_if_there(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


@overload
def NamedTemporaryFile(mode: OpenBinaryMode = "w+b", buffering: int = -1,
                       encoding: None = None, newline: None = None, suffix: str | None = None,
                       prefix: str | None = None, dir: str | os.PathLike[str] | None = None,
                       delete: bool = True, *, errors: None = None,
                       ) -> _NamedTemporaryFile[AsyncFile]: ...
@overload
def NamedTemporaryFile(mode: OpenTextMode, buffering: int = -1, encoding: str | None = None,
                       newline: str | None = None, suffix: str | None = None,
                       prefix: str | None = None, dir: str | os.PathLike[str] | None = None,
                       delete: bool = True, *, errors: str | None = None,
                       ) -> _NamedTemporaryFile[AsyncTextFile]: ...


def NamedTemporaryFile(mode: str = "w+b", buffering: int = -1, encoding: str | None = None,
                       newline: str | None = None, suffix: str | None = None,
                       prefix: str | None = None, dir: str | os.PathLike[str] | None = None,
                       delete: bool = True, *, errors: str | None = None,
                       ) -> _NamedTemporaryFile[Any]:
    """``tempfile.NamedTemporaryFile``'s arguments; use it with ``async with``.

    The file is made by ``tempfile.mkstemp`` (private to the user, in ``dir`` or the
    default temporary folder) and opened as ``quorvelin.open`` would open it;
    ``name`` is its path. With ``delete``, it is removed when the block ends.
    """
    return _NamedTemporaryFile(mode, buffering, encoding, newline, suffix, prefix, dir,
                               delete, errors)


class TemporaryDirectory:
    """``async with TemporaryDirectory() as path``: a new directory (``tempfile.mkdtemp``),
    removed with all it holds when the block ends (unless ``delete`` is false)."""

    def __init__(self, suffix: str | None = None, prefix: str | None = None,
                 dir: str | os.PathLike[str] | None = None, ignore_cleanup_errors: bool = False,
                 *, delete: bool = True) -> None:
        self._where = (suffix, prefix, dir)
        self._ignore_errors = ignore_cleanup_errors
        self._delete = delete
        self.name: str | None = None

    async def __aenter__(self) -> str:
        suffix, prefix, folder = self._where
        name = await run_blocking(_tempfile.mkdtemp, suffix, prefix, folder)
        self.name = name
        return name

    async def __aexit__(self, exc_type: type[BaseException] | None,
                        exc: BaseException | None, tb: TracebackType | None) -> None:
        await self.cleanup()

    async def cleanup(self) -> None:
        """Remove the directory and what it holds (once)."""
        name, self.name = self.name, None
        if name is not None and self._delete:
            await run_blocking(shutil.rmtree, name, self._ignore_errors)
