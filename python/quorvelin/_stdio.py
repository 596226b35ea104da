"""The process's standard streams, as text (``stdin``, ``stdout``, ``stderr``) and
binary streams (their ``buffer``, also named ``stdin_bytes``, ``stdout_bytes``,
``stderr_bytes``).

They use descriptors 0, 1 and 2 directly, for any event loop. Those descriptions
are shared with the parent and the other processes of the terminal or pipeline,
so they are never made non-blocking: threads of the streams wait on them.
Closing a standard stream only waits for its writes; the descriptor stays open.
"""

from __future__ import annotations

import contextlib
import functools
import locale
import sys

from quorvelin._stream import AsyncStream, AsyncTextStream


def _flush_builtin(name: str) -> None:
    """Writes out what ``print`` left in the builtin's buffer for the same
    descriptor, so that the output keeps the order of the calls."""
    builtin = getattr(sys, name)
    if builtin is not None:
        with contextlib.suppress(ValueError, OSError):
            builtin.flush()


class _StandardTextStream(AsyncTextStream):
    __slots__ = ()

    async def close(self) -> None:
        """Waits for what was written; the process's stream stays open and usable."""
        await self.flush()


def _standard(fd: int, name: str, builtin: str, reading: bool) -> AsyncTextStream:
    python_stream = getattr(sys, builtin)
    # The encoding and error handler Python chose for its own standard stream.
    encoding = getattr(python_stream, "encoding", None) or locale.getencoding()
    errors = getattr(python_stream, "errors", None)
    flush = None if reading else functools.partial(_flush_builtin, builtin)
    binary = AsyncStream._standard(fd, name, "rb" if reading else "wb", reading, flush)
    # Line buffered, as Python's own are on a terminal: a line is never held back.
    return _StandardTextStream(binary, "r" if reading else "w", encoding, errors, None,
                               line_buffering=True)


stdin = _standard(0, "<stdin>", "__stdin__", reading=True)
stdout = _standard(1, "<stdout>", "__stdout__", reading=False)
stderr = _standard(2, "<stderr>", "__stderr__", reading=False)
stdin_bytes = stdin.buffer
stdout_bytes = stdout.buffer
stderr_bytes = stderr.buffer
