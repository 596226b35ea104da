"""``quorvelin.AsyncTextFile``: ``io.TextIOWrapper``'s semantics over an ``AsyncFile``."""

from __future__ import annotations

import codecs
import io
import locale
import os
import re
from collections.abc import Iterable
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


class AsyncTextFile(LineReading[str]):
    """A text file: ``io.TextIOWrapper``'s semantics, with awaitable methods.

    Reads decode large blocks of the binary file (``buffer``) incrementally;
    writes encode and go straight to it, one request each. ``tell()`` returns an
    opaque cookie that ``seek()`` accepts, as ``TextIOWrapper`` does.
    """

    __slots__ = (
        "_buffer", "_mode", "_encoding", "_errors", "_line_buffering", "_readnl",
        "_readtranslate", "_readuniversal", "_writenl", "_writetranslate", "_encoder",
        "_decoder", "_decoded", "_used", "_snapshot", "_told", "_chunk", "__weakref__",
    )

    def __init__(self, buffer: AsyncFile, mode: str, encoding: str, errors: str | None,
                 newline: str | None, line_buffering: bool) -> None:
        check_newline(newline)
        self._buffer = buffer
        self._mode = mode
        self._encoding = encoding
        self._errors = "strict" if errors is None else errors
        self._line_buffering = line_buffering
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

    async def _start(self) -> None:
        """A file opened where it already has data writes no second byte order mark."""
        if self._encoder is not None and await self._buffer.tell() != 0:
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
        """True when opened with ``buffering=1`` (every write goes out at once anyway)."""
        return self._line_buffering

    @property
    def closed(self) -> bool:
        """True once ``close()`` was called."""
        return self._buffer.closed

    def readable(self) -> bool:
        """Whether the file was opened for reading."""
        return self._buffer.readable()

    def writable(self) -> bool:
        """Whether the file was opened for writing."""
        return self._buffer.writable()

    def seekable(self) -> bool:
        """Always True."""
        return True

    def fileno(self) -> int:
        """The native module's descriptor for the file (-1 once closed)."""
        return self._buffer.fileno()

    def __repr__(self) -> str:
        return (f"<quorvelin.AsyncTextFile name={self.name!r} mode={self._mode!r} "
                f"encoding={self._encoding!r} closed={self.closed}>")

    # ------------------------------------------------------------ reading

    async def read(self, size: int | None = -1) -> str:
        """Up to ``size`` characters (all to the end if negative or None)."""
        decoder = self._reader()
        size = optional_size(size)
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
        self._reader()
        size = line_size(size)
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
        data = await self._buffer.read(self._chunk)
        self._decoded = self._decoder.decode(data, final=not data)
        self._used = 0
        self._snapshot = (flags, pending + data)
        self._told = None
        return bool(data) or bool(self._decoded)

    # ------------------------------------------------------------ writing

    async def write(self, text: str) -> int:
        """Encode and write ``text``; the number of characters given."""
        if self._encoder is None:
            raise io.UnsupportedOperation("not writable")
        if not isinstance(text, str):
            raise TypeError(f"write() argument must be str, not {type(text).__name__}")
        length = len(text)
        if self._writetranslate and self._writenl != "\n" and "\n" in text:
            text = text.replace("\n", self._writenl)
        data = self._encoder.encode(text)
        self._forget_decoded()
        await self._buffer.write(data)
        return length

    async def writelines(self, lines: Iterable[str]) -> None:
        """Write each of ``lines`` (no line endings are added), in one request."""
        parts = list(lines)
        for part in parts:
            if not isinstance(part, str):
                raise TypeError(f"write() argument must be str, not {type(part).__name__}")
        await self.write("".join(parts))

    def _forget_decoded(self) -> None:
        # As TextIOWrapper: what was read ahead is dropped and writing goes on
        # where the binary file is.
        if self._snapshot is not None:
            self._decoded, self._used, self._snapshot, self._told = "", 0, None, None
            self._decoder.reset()

    async def truncate(self, size: int) -> None:
        """Set the file's size to ``size`` bytes."""
        self._forget_decoded()
        await self._buffer.truncate(size)

    async def flush(self) -> None:
        """Ask the system to write the file's data to its device."""
        await self._buffer.flush()

    # ------------------------------------------------------------ positions

    async def tell(self) -> int:
        """An opaque cookie for ``seek()``: the position of the next character."""
        position = await self._buffer.tell()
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
        """Go to a cookie from ``tell()`` (0 is the start), or to the end (``seek(0, 2)``)."""
        if whence == os.SEEK_CUR:
            if cookie != 0:
                raise io.UnsupportedOperation("can't do nonzero cur-relative seeks")
            return await self.tell()
        if whence == os.SEEK_END:
            if cookie != 0:
                raise io.UnsupportedOperation("can't do nonzero end-relative seeks")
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
        """Close the file; it may be called again."""
        await self._buffer.close()

    async def stat(self) -> os.stat_result:
        """``os.fstat`` of the file, run off the loop's thread."""
        return await self._buffer.stat()

    async def size(self) -> int:
        """The file's size in bytes, as the system reports it."""
        return await self._buffer.size()

    async def __aenter__(self) -> Self:
        return self

    async def __aexit__(self, exc_type: type[BaseException] | None,
                        exc: BaseException | None, tb: TracebackType | None) -> None:
        await self.close()
