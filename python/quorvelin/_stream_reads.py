"""A stream's read-ahead, the steps of its reads over it, and its waiting requests."""

from __future__ import annotations

import asyncio
from collections.abc import Generator
from typing import Any

# A read's steps: each yields how many bytes it wants read next, and the read
# returns its bytes when it has them. A step may be resumed with nothing new
# read (the loop's reader may call back for nothing): each checks again.
Steps = Generator[int, None, bytes]


class Ahead:
    """The bytes read from the descriptor and not yet returned, and whether the
    last read from it met the end (forgotten once those bytes are all returned,
    so that the next read asks the descriptor again, as the builtin's files do)."""

    __slots__ = ("data", "scanned", "end")

    def __init__(self) -> None:
        # Taking from the front of a bytearray moves its start, not its bytes.
        self.data = bytearray()
        self.scanned = 0  # leading bytes known to hold no b"\n"
        self.end = False

    def size(self) -> int:
        return len(self.data)

    def add(self, chunk: bytes) -> None:
        if chunk:
            self.data += chunk
        else:
            self.end = True

    def line_length(self, limit: int) -> int:
        """The length of the first line held (ending in b"\n", at most ``limit``
        bytes if it is >= 0), or -1 if it may go on past what is held."""
        held = len(self.data)
        stop = held if limit < 0 else min(held, limit)
        found = self.data.find(b"\n", self.scanned, stop)
        if found >= 0:
            return found + 1
        self.scanned = stop
        return limit if 0 <= limit <= held else -1

    def take(self, count: int) -> bytes:
        """Up to ``count`` bytes (all if negative)."""
        data = self.data
        stop = len(data) if count < 0 else min(len(data), count)
        with memoryview(data) as view:
            taken = view[:stop].tobytes()
        del data[:stop]
        if not data:
            self.end = False
        self.scanned = 0
        return taken


def read_full(ahead: Ahead, size: int, fill: int) -> Steps:
    """``size`` bytes, fewer only at the end (all to the end if ``size`` < 0)."""
    while (size < 0 or ahead.size() < size) and not ahead.end:
        yield max(fill, size - ahead.size())
    return ahead.take(size)


def read_once(ahead: Ahead, size: int, fill: int) -> Steps:
    """What is held, or else what one read of the descriptor gives (up to ``size``)."""
    while not ahead.size() and not ahead.end:
        yield fill
    return ahead.take(size)


def peek_held(ahead: Ahead, size: int, fill: int) -> Steps:
    """What is held, reading once if nothing is; nothing is taken."""
    while not ahead.size() and not ahead.end:
        yield fill
    return bytes(ahead.data)


def read_line(ahead: Ahead, size: int, fill: int) -> Steps:
    while (length := ahead.line_length(size)) < 0 and not ahead.end:
        yield fill
    return ahead.take(length)


class PendingRead:
    __slots__ = ("steps", "future")

    def __init__(self, steps: Steps, future: asyncio.Future[bytes]) -> None:
        self.steps = steps
        self.future = future


class PendingWrite:
    __slots__ = ("data", "future", "written")

    def __init__(self, data: memoryview | None, future: asyncio.Future[Any]) -> None:
        self.data = data  # None: a flush, settled once the writes before it are
        self.future = future
        self.written = 0
