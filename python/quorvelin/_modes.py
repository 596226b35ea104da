"""The builtin ``open()``'s mode grammar, its checks and their messages.

The native module ignores characters it does not know ("rw" would truncate), so
``quorvelin.open`` validates here first, exactly as ``open()`` does.
"""

from __future__ import annotations

import errno
import fcntl
import os
from dataclasses import dataclass


@dataclass(frozen=True, slots=True)
class Mode:
    creating: bool
    reading: bool
    writing: bool
    appending: bool
    updating: bool
    binary: bool

    @property
    def readable(self) -> bool:
        return self.reading or self.updating

    @property
    def writable(self) -> bool:
        return self.creating or self.writing or self.appending or self.updating

    def flags(self) -> int:
        """The ``os.open`` flags ``FileIO`` uses for this mode."""
        if self.creating:
            flags = os.O_EXCL | os.O_CREAT
        elif self.writing:
            flags = os.O_CREAT | os.O_TRUNC
        elif self.appending:
            flags = os.O_APPEND | os.O_CREAT
        else:
            flags = 0
        if self.updating:
            flags |= os.O_RDWR
        elif self.reading:
            flags |= os.O_RDONLY
        else:
            flags |= os.O_WRONLY
        return flags | getattr(os, "O_CLOEXEC", 0)

    def raw_mode(self) -> str:
        """The ``mode`` attribute of the builtin's binary files ('rb', 'rb+', 'ab'...)."""
        if self.creating:
            base = "xb"
        elif self.appending:
            base = "ab"
        elif self.reading or self.updating:
            base = "rb"
        else:
            base = "wb"
        return base + "+" if self.readable and self.writable else base

    def native_mode(self) -> str:
        """What the native module is told when it adopts a descriptor already open.

        The descriptor's file exists and is already truncated if it had to be: only
        append matters, and no mode that would create or truncate is passed on. The
        native file refuses a mode that writes through a descriptor not open for
        writing, or only reads one not open for reading; a write-only file is
        adopted as updating, and this package refuses its reads itself.
        """
        if self.appending:
            return "a+b" if self.readable else "ab"
        return "r+b" if self.writable else "rb"

    def check_access(self, fd: int) -> None:
        """Refuses, as the native file would (but leaving the descriptor open), a
        descriptor whose access does not serve this mode."""
        access = fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_ACCMODE
        if access == (os.O_RDONLY if self.writable else os.O_WRONLY):
            raise OSError(errno.EBADF, os.strerror(errno.EBADF))


def type_name(value: object) -> str:
    """How argument errors name a value's type (None as "None")."""
    return "None" if value is None else type(value).__name__


def parse_mode(mode: str, encoding: object, errors: object, newline: object) -> Mode:
    """The checks ``open()`` makes of a str ``mode`` before it touches the file system."""
    for name, value in (("encoding", encoding), ("errors", errors), ("newline", newline)):
        if value is not None and not isinstance(value, str):
            raise TypeError(
                f"open() argument '{name}' must be str or None, not {type_name(value)}")
    if set(mode) - set("xrwa+tb") or len(set(mode)) != len(mode):
        raise ValueError(f"invalid mode: '{mode}'")
    creating, reading, writing, appending = ("x" in mode, "r" in mode, "w" in mode, "a" in mode)
    text, binary = "t" in mode, "b" in mode
    if text and binary:
        raise ValueError("can't have text and binary mode at once")
    if creating + reading + writing + appending > 1:
        raise ValueError("must have exactly one of create/read/write/append mode")
    if binary:
        for article, name, value in (("an", "encoding", encoding), ("an", "errors", errors),
                                     ("a", "newline", newline)):
            if value is not None:
                raise ValueError(f"binary mode doesn't take {article} {name} argument")
    if not (creating or reading or writing or appending):
        raise ValueError(
            "Must have exactly one of create/read/write/append mode and at most one plus")
    return Mode(creating, reading, writing, appending, "+" in mode, binary)


def check_newline(newline: str | None) -> None:
    if newline not in (None, "", "\n", "\r", "\r\n"):
        raise ValueError(f"illegal newline value: {newline}")
