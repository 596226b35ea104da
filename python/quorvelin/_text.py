"""``quorvelin.AsyncTextFile``: ``io.TextIOWrapper``'s semantics over an ``AsyncFile``."""

from __future__ import annotations

import asyncio
import atexit
import codecs
import functools
import io
import locale
import os
import re
import warnings
import weakref
from collections import deque
from collections.abc import Awaitable, Iterable
from types import TracebackType
from typing import Any, Self

from quorvelin._arguments import line_size, optional_size
from quorvelin._binary import AsyncFile
from quorvelin._lines import LineReading
from quorvelin._modes import check_newline

# The cookie of tell(): where decoding starts, the decoder's flags there and how many
# characters to skip after it. Bit widths leave room for any 64-bit offset.
_POSITION_BITS = 64
_FLAGS_BITS = 64
_UNIVERSAL_ENDING = re.compile(r"\r\n?|\n")
_CLOSED = "I/O operation on closed file."

# Files holding text not yet issued; written out at exit, before the native
# module's own exit hook (registered earlier, so run later) stops the engine.
_unflushed: weakref.WeakSet[AsyncTextFile] = weakref.WeakSet()


@atexit.register
def _issue_unflushed_at_exit() -> None:
    for file in list(_unflushed):
        if not file.closed:
            file._hand_over_pending()


def resolve_encoding(encoding: str) -> str:
    """The encoding ``io.text_encoding`` chose (the locale's, or UTF-8 in UTF-8 mode), checked."""
    if encoding == "locale":
        encoding = locale.getencoding()
    if not codecs.lookup(encoding)._is_text_encoding:
        raise LookupError(
            f"{encoding!r} is not a text encoding; use codecs.open() to handle arbitrary codecs")
    return encoding


def _cookie(position: int, flags: int, skip: int) -> int:
    return position | flags << _POSITION_BITS | skip << (_POSITION_BITS + _FLAGS_BITS)


def _wake(waiter: asyncio.Future[None], _: object) -> None:
    if not waiter.done():
        waiter.set_result(None)


class AsyncTextFile(LineReading[str]):
    """A text file: ``io.TextIOWrapper``'s semantics, with awaitable methods.

    Reads decode large blocks of the binary file (``buffer``) incrementally.
    Writes are encoded into a buffer of ``buffering`` bytes (as given to
    ``quorvelin.open``; ``io.DEFAULT_BUFFER_SIZE`` by default) that goes out
    as one request when it would overflow, on ``flush()``, ``seek()``,
    ``truncate()``, a read, ``close()``, a line ending with line buffering, every
    write with ``write_through``, and when the file is dropped unclosed (or
    left open at exit). A failed request raises from the call that waits for it
    (the write or ``flush()``, ``close()``, seek, read or truncation that sent
    it out; the next of these if its writer was cancelled). ``tell()`` returns
    an opaque cookie that ``seek()`` accepts, as ``TextIOWrapper`` does.
    """

    __slots__ = (
        "_buffer", "_mode", "_encoding", "_errors", "_line_buffering", "_write_through",
        "_readnl", "_readtranslate", "_readuniversal", "_writenl", "_writetranslate",
        "_encoder", "_decoder", "_decoded", "_used", "_snapshot", "_told", "_chunk",
        "_limit", "_pending", "_issued", "_issued_count", "_settled_count",
        "_closing", "_appending", "__weakref__",
    )

    def __init__(self, buffer: AsyncFile, mode: str, encoding: str, errors: str | None,
                 newline: str | None, line_buffering: bool, write_through: bool = False,
                 buffer_size: int = -1) -> None:
        check_newline(newline)
        self._buffer = buffer
        buffer._quiet = True
        self._mode = mode
        self._encoding = encoding
        self._errors = "strict" if errors is None else errors
        self._line_buffering = line_buffering
        self._write_through = write_through
        # Encoded text not yet issued, and the buffer writes issued and not yet
        # waited for, oldest first.
        self._pending = bytearray()
        self._issued: deque[asyncio.Future[int]] = deque()
        self._issued_count = 0
        self._settled_count = 0
        self._closing = False
        self._appending = "a" in mode
        self._readnl = newline
        self._readtranslate = newline is None
        self._readuniversal = not newline
        self._writetranslate = newline != ""
        self._writenl = newline or os.linesep
        self._encoder: codecs.IncrementalEncoder | None = None
        self._decoder: Any = None
        if buffer.writable():
            self._encoder = codecs.getincrementalencoder(encoding)(self._errors)
        if buffer.readable():
            decoder = codecs.getincrementaldecoder(encoding)(self._errors)
            self._decoder = (io.IncrementalNewlineDecoder(decoder, self._readtranslate)
                             if self._readuniversal else decoder)
        self._decoded = ""
        self._used = 0
        # (decoder flags, bytes fed) for the block whose characters are in _decoded.
        self._snapshot: tuple[int, bytes] | None = None
        # The last exact tell() in this block: (characters, bytes, decoder state).
        self._told: tuple[int, int, tuple[bytes, int]] | None = None
        self._chunk = buffer._block
        # An explicit buffering is the write buffer's size too. The default
        # read-ahead block is not: lines written into 8 KiB measured 1.2 to 2 times
        # faster than into 256 KiB, whose buffer leaves the processor's caches.
        self._limit = buffer_size if buffer_size > 1 else io.DEFAULT_BUFFER_SIZE

    async def _start(self) -> None:
        """A file opened where it already has data writes no second byte order mark."""
        if self._encoder is not None and self.seekable() and await self._buffer.tell() != 0:
            self._encoder.setstate(0)

    # ------------------------------------------------------------ attributes

    @property
    def buffer(self) -> AsyncFile:
        """The binary file underneath."""
        return self._buffer

    @property
    def name(self) -> Any:
        """The path or descriptor the file was opened with."""
        return self._buffer.name

    @property
    def mode(self) -> str:
        """The mode given to ``quorvelin.open``."""
        return self._mode

    @property
    def encoding(self) -> str:
        """The name of the encoding."""
        return self._encoding

    @property
    def errors(self) -> str:
        """The encoding's error handler."""
        return self._errors

    @property
    def newlines(self) -> str | tuple[str, ...] | None:
        """The line endings met so far when reading with universal newlines."""
        return getattr(self._decoder, "newlines", None)

    @property
    def line_buffering(self) -> bool:
        """True when opened with ``buffering=1``: a write holding "\\n" or "\\r"
        sends the buffer out."""
        return self._line_buffering

    @property
    def write_through(self) -> bool:
        """True when every write goes out at once as a request of its own."""
        return self._write_through

    @property
    def closed(self) -> bool:
        """True once ``close()`` was called."""
        return self._closing or self._buffer.closed

    def readable(self) -> bool:
        """Whether the file was opened for reading (ValueError once closed, if it was)."""
        return self._capable(self._buffer.readable())

    def writable(self) -> bool:
        """Whether the file was opened for writing (ValueError once closed, if it was)."""
        return self._capable(self._buffer.writable())

    def seekable(self) -> bool:
        """True while open (ValueError once closed)."""
        return self._capable(True)

    def _capable(self, allowed: bool) -> bool:
        # The builtin's words and quirk: a closed file still says False for what
        # its mode never allowed.
        if allowed and self.closed:
            raise ValueError(_CLOSED.rstrip("."))
        return allowed

    def fileno(self) -> int:
        """The native module's descriptor for the file (-1 once closed)."""
        return self._buffer.fileno()

    def __repr__(self) -> str:
        return (f"<quorvelin.AsyncTextFile name={self.name!r} mode={self._mode!r} "
                f"encoding={self._encoding!r} closed={self.closed}>")

    # ------------------------------------------------------------ reading

    async def read(self, size: int | None = -1) -> str:
        """Up to ``size`` characters (all to the end if negative or None)."""
        self._buffer._guard()
        decoder = self._reader()
        size = optional_size(size)
        if self._pending or self._issued:
            await self._write_out()
        if size < 0:
            rest = decoder.decode(await self._buffer.read(), final=True)
            text: str = self._take(len(self._decoded)) + rest
            self._snapshot = None
            return text
        parts = [self._take(size)]
        count = len(parts[0])
        while count < size and await self._read_chunk():
            parts.append(self._take(size - count))
            count += len(parts[-1])
        return "".join(parts)

    async def readline(self, size: int | None = -1) -> str:
        """The next line with its ending (at most ``size`` characters; "" at the end)."""
        self._buffer._guard()
        self._reader()
        size = line_size(size)
        if self._pending or self._issued:
            await self._write_out()
        parts: list[str] = []
        count = 0
        # "\r\n" endings may be split between two blocks (universal newlines hold a
        # final "\r" back in the decoder, other endings are found whole).
        split_crlf = False
        while True:
            text, start = self._decoded, self._used
            stop = len(text) if size < 0 else min(len(text), start + size - count)
            if split_crlf and stop > start and text.startswith("\n", start):
                parts.append(self._take(1))
                break
            end = self._line_end(text, start, stop)
            part = self._take((end if end >= 0 else stop) - start)
            parts.append(part)
            count += len(part)
            if part:
                split_crlf = self._readnl == "\r\n" and part.endswith("\r")
            if end >= 0 or count == size or not await self._read_chunk():
                break
        return "".join(parts)

    def _line_end(self, text: str, start: int, stop: int) -> int:
        """The index just past the first line ending in text[start:stop], or -1."""
        if self._readuniversal and not self._readtranslate:
            match = _UNIVERSAL_ENDING.search(text, start, stop)
            return match.end() if match else -1
        ending = "\n" if self._readtranslate else self._readnl or "\n"
        found = text.find(ending, start, stop)
        return found + len(ending) if found >= 0 else -1


    def _reader(self) -> Any:
        if self.closed:
            raise ValueError(_CLOSED)
        if self._decoder is None:
            raise io.UnsupportedOperation("not readable")
        return self._decoder

    def _take(self, count: int) -> str:
        start = self._used
        self._used = min(len(self._decoded), start + count)
        return self._decoded[start:self._used]

    async def _read_chunk(self) -> bool:
        """Decodes the next block into _decoded; False at the end of the file."""
        pending, flags = self._decoder.getstate()
        data = await self._next_block()
        self._decoded = self._decoder.decode(data, final=not data)
        self._used = 0
        self._snapshot = (flags, pending + data)
        self._told = None
        return bool(data) or bool(self._decoded)

    def _next_block(self) -> Awaitable[bytes]:
        return self._buffer.read(self._chunk)

    # ------------------------------------------------------------ writing

    async def write(self, text: str) -> int:
        """Encode ``text`` into the write buffer; the number of characters given.

        When this sends the buffer out (it would overflow, a line ending with line
        buffering, ``write_through``), it returns once that request has landed.
        """
        self._buffer._guard()
        self._put(self._checked(text))
        if self._issued_count != self._settled_count:
            await self._wait_issued(self._issued_count)
        return len(text)

    async def writelines(self, lines: Iterable[str]) -> None:
        """Write each of ``lines`` in turn, as ``write`` does (no line endings are added)."""
        self._buffer._guard()
        if self.closed:
            raise ValueError(_CLOSED)
        for line in lines:
            self._put(self._checked(line))
        if self._issued_count != self._settled_count:
            await self._wait_issued(self._issued_count)

    def _checked(self, text: str) -> str:
        if not isinstance(text, str):
            raise TypeError(f"write() argument must be str, not {type(text).__name__}")
        if self.closed:
            raise ValueError(_CLOSED)
        if self._encoder is None:
            raise io.UnsupportedOperation("not writable")
        return text

    def _put(self, text: str) -> None:
        """Encodes ``text`` into the buffer, issuing what must go out now. Nothing here
        awaits, so concurrent writers never split each other's records."""
        assert self._encoder is not None
        if self._writetranslate and self._writenl != "\n" and "\n" in text:
            text = text.replace("\n", self._writenl)
        data = self._encoder.encode(text)
        self._forget_decoded()
        pending = self._pending
        size = len(data)
        if size >= self._limit or len(pending) + size > self._limit:
            self._issue_pending()
            if size >= self._limit:
                # As Python 3.13's BufferedWriter: a write the size of the buffer
                # or more goes out on its own rather than through it.
                self._issue(data)
                return
        if size:
            if not pending:
                _unflushed.add(self)
            # One growing buffer rather than a list of the pieces: thousands of
            # small objects kept alive until the flush cost more than the copy.
            pending += data
        if self._write_through or (self._line_buffering and ("\n" in text or "\r" in text)):
            self._issue_pending()

    def _issue_pending(self) -> None:
        """Sends the buffer out as one write request, issued (its range reserved) now."""
        pending = self._pending
        if pending:
            # The native file copies anything but a bytes object while the call
            # runs, so the buffer is free again at once.
            self._issue(pending)
            pending.clear()
            _unflushed.discard(self)

    def _issue(self, data: bytes | bytearray) -> None:
        self._issued.append(self._buffer.write(data))
        self._issued_count += 1

    async def _wait_issued(self, upto: int) -> None:
        """Waits until the first ``upto`` writes issued have landed, and raises the
        first of them that failed. Each request's outcome is taken by one waiter
        only, and never cancelled: a cancelled waiter leaves it to the next."""
        issued = self._issued
        error: BaseException | None = None
        while issued and self._settled_count < upto:
            head = issued[0]
            if not head.done():
                # Awaited through a future of its own: cancelling this waiter must
                # not cancel the request's future, whose outcome the next one takes.
                waiter = asyncio.get_running_loop().create_future()
                head.add_done_callback(functools.partial(_wake, waiter))
                await waiter
            if issued and issued[0] is head:
                issued.popleft()
                self._settled_count += 1
                if not head.cancelled() and error is None:
                    error = head.exception()
        if error is not None:
            raise error

    async def _write_out(self) -> None:
        """Sends the buffer out and waits for every write issued so far."""
        self._issue_pending()
        if self._issued:
            await self._wait_issued(self._issued_count)

    def _forget_decoded(self) -> None:
        # As TextIOWrapper: what was read ahead is dropped and writing goes on
        # where the binary file is.
        if self._snapshot is not None:
            self._decoded, self._used, self._snapshot, self._told = "", 0, None, None
            self._decoder.reset()

    async def truncate(self, size: int | None = None) -> int:
        """Write the buffer out, then set the file's size to ``size`` bytes (the binary
        file's position if None); the position does not move. The new size."""
        self._buffer._guard()
        if self.closed:
            raise ValueError(_CLOSED)
        await self._write_out()
        return await self._buffer.truncate(size)

    async def flush(self) -> None:
        """Send the buffered text out; returns once it and every earlier write landed."""
        self._buffer._guard()
        if self.closed:
            raise ValueError(_CLOSED)
        await self._write_out()
        await self._buffer.flush()

    async def fsync(self) -> None:
        """Write the buffer out, then have the system put the file's data and
        metadata on its device (``os.fsync``)."""
        self._buffer._guard()
        if self.closed:
            raise ValueError(_CLOSED)
        await self._write_out()
        await self._buffer.fsync()

    async def fdatasync(self) -> None:
        """Write the buffer out, then have the system put the file's data on its
        device (``os.fdatasync``)."""
        self._buffer._guard()
        if self.closed:
            raise ValueError(_CLOSED)
        await self._write_out()
        await self._buffer.fdatasync()

    async def reconfigure(self, *, line_buffering: bool | None = None,
                          write_through: bool | None = None) -> None:
        """Change line buffering or write-through (None keeps each), after writing the
        buffer out, as ``TextIOWrapper.reconfigure`` does."""
        if self.closed:
            raise ValueError(_CLOSED)
        await self._write_out()
        if line_buffering is not None:
            self._line_buffering = bool(line_buffering)
        if write_through is not None:
            self._write_through = bool(write_through)

    # ------------------------------------------------------------ positions

    async def tell(self) -> int:
        """An opaque cookie for ``seek()``: the position of the next character."""
        self._buffer._guard()
        if self.closed:
            raise ValueError(_CLOSED)
        if self._appending and (self._pending or self._issued):
            # Appends learn where they landed only once performed.
            await self._write_out()
        # The buffer's text goes right after the binary file's position, which every
        # issued write has already moved past its range.
        buffered = len(self._pending)
        position = await self._buffer.tell() + buffered
        if self._snapshot is None:
            return position
        flags, fed = self._snapshot
        start = position - len(fed)
        exact = self._exact_position(flags, fed)
        if exact is not None:
            offset, flags = exact
            return _cookie(start + offset, flags, 0)
        return _cookie(start, flags, self._used)

    def _exact_position(self, flags: int, fed: bytes) -> tuple[int, int] | None:
        """(bytes into the block, decoder flags) where the next character starts with
        nothing pending in the decoder, if the characters read re-encode to the bytes
        they came from; else None (the cookie then counts characters from the block's
        start). Forward tells go on from the last one: each byte is decoded again once."""
        used = self._used
        told = self._told
        if told is None or told[0] > used:
            told = (0, 0, (b"", flags))
        chars, offset, state = told
        text = self._decoded[chars:used]
        try:
            guess = offset + len(text.encode(self._encoding, self._errors))
        except UnicodeError:
            return None
        if guess > len(fed):
            return None
        decoder = self._decoder
        current = decoder.getstate()
        try:
            decoder.setstate(state)
            again = decoder.decode(fed[offset:guess])
            state = decoder.getstate()
        finally:
            decoder.setstate(current)
        if again != text or state[0]:
            return None
        self._told = (used, guess, state)
        return guess, state[1]

    async def seek(self, cookie: int, whence: int = os.SEEK_SET) -> int:
        """Go to a cookie from ``tell()`` (0 is the start), or to the end (``seek(0, 2)``);
        the buffer is written out first."""
        self._buffer._guard()
        if self.closed:
            raise ValueError(_CLOSED)
        if whence == os.SEEK_CUR:
            if cookie != 0:
                raise io.UnsupportedOperation("can't do nonzero cur-relative seeks")
            # As TextIOWrapper: a seek to where the file is syncs the binary file.
            cookie, whence = await self.tell(), os.SEEK_SET
        if whence == os.SEEK_END:
            if cookie != 0:
                raise io.UnsupportedOperation("can't do nonzero end-relative seeks")
            await self._write_out()
            self._forget_decoded()
            position = await self._buffer.seek(0, os.SEEK_END)
            self._reset_encoder(position)
            return position
        if whence != os.SEEK_SET:
            raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
        if cookie < 0:
            raise ValueError(f"negative seek position {cookie!r}")
        start = cookie & ((1 << _POSITION_BITS) - 1)
        flags = (cookie >> _POSITION_BITS) & ((1 << _FLAGS_BITS) - 1)
        skip = cookie >> (_POSITION_BITS + _FLAGS_BITS)
        await self._write_out()
        await self._buffer.seek(start)
        self._decoded, self._used, self._snapshot, self._told = "", 0, None, None
        if self._decoder is not None:
            if cookie == 0:
                self._decoder.reset()
            else:
                self._decoder.setstate((b"", flags))
            self._snapshot = (flags, b"")
            while skip > 0 and await self._read_chunk():
                skip -= len(self._take(skip))
        self._reset_encoder(cookie)
        return cookie

    def _reset_encoder(self, position: int) -> None:
        if self._encoder is not None:
            if position == 0:
                self._encoder.reset()
            else:
                self._encoder.setstate(0)

    # ------------------------------------------------------------ the file itself

    async def close(self) -> None:
        """Write the buffer out and close the file (also when the write fails, whose
        error is then raised); it may be called again."""
        self._buffer._guard()
        if self.closed:
            return
        self._closing = True
        try:
            await self._write_out()
        finally:
            await self._buffer.close()

    async def aclose(self) -> None:
        """The same as ``close()``, for ``contextlib.aclosing``."""
        await self.close()

    def __del__(self) -> None:
        # As the builtin's files: a file dropped unclosed warns once, and its
        # buffered text still reaches the disk. The write is issued now; the native
        # file, dropped right after, closes once it has landed.
        try:
            closing = self._closing
        except AttributeError:
            return  # never fully built
        if closing:
            return
        if self._buffer._unclosed():
            warnings.warn(f"unclosed file {self!r}", ResourceWarning, stacklevel=2, source=self)
        self._hand_over_pending()

    def _hand_over_pending(self) -> None:
        """Issues the buffer from wherever the file is dropped or the process ends,
        which may be off its loop."""
        pending = self._pending
        if pending:
            self._buffer._write_on_drop(bytes(pending))
            pending.clear()
            _unflushed.discard(self)

    async def stat(self) -> os.stat_result:
        """``os.fstat`` of the file, run off the loop's thread."""
        self._buffer._guard()
        return await self._buffer.stat()

    async def size(self) -> int:
        """The file's size in bytes, as the system reports it."""
        return await self._buffer.size()

    async def __aenter__(self) -> Self:
        return self

    async def __aexit__(self, exc_type: type[BaseException] | None,
                        exc: BaseException | None, tb: TracebackType | None) -> None:
        await self.close()
