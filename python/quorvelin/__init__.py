"""Asynchronous file I/O for asyncio that never holds the event loop.

``quorvelin.open`` takes the builtin ``open()``'s arguments and follows its
rules; the file it gives has awaitable methods::

    import asyncio, quorvelin

    async def main():
        async with quorvelin.open("data.bin", "w+b") as f:
            await f.write(b"hello")
            print(await f.read_at(0, 5))
        async with quorvelin.open("notes.txt", "w", encoding="utf-8") as f:
            await f.write("one\\ntwo\\n")
        async with quorvelin.open("notes.txt", encoding="utf-8") as f:
            async for line in f:
                print(line, end="")
        print(await quorvelin.os.getsize("notes.txt"))

    asyncio.run(main())

A binary mode gives an ``AsyncFile``, a text mode an ``AsyncTextFile``. Reads
already in the page cache finish at once; other requests run on the loop's
io_uring ring or on the package's I/O threads while the loop goes on.

``quorvelin.os`` (with ``quorvelin.os.path``) runs ``os``'s file-system calls off
the loop's thread, ``quorvelin.shutil`` copies in chunks a cancellation stops,
``quorvelin.tempfile`` makes temporary files (of this package) and directories,
and ``quorvelin.Path`` is an awaited ``pathlib.Path``. Pipes, FIFOs and devices
open as streams; ``quorvelin.stdin``, ``stdout`` and ``stderr`` are the
process's own. ``wrap()`` gives any blocking file object awaited methods.
``configure()`` and ``get_config()`` tune the engine; ``get_backend_info()``
says how requests run in this process.
"""

from quorvelin import os, shutil, tempfile
from quorvelin._binary import AsyncFile
from quorvelin._configure import (
    cleanup,
    configure,
    drain_buffer_pool,
    drain_handle_pool,
    get_backend_info,
    get_config,
    get_handle_pool_limits,
    reset_config,
    set_handle_pool_limits,
    set_iocp_worker_count,
    set_worker_count,
)
from quorvelin._mode_types import OpenBinaryMode, OpenTextMode
from quorvelin._open import Opening, open
from quorvelin._path import Path
from quorvelin._stdio import stderr, stderr_bytes, stdin, stdin_bytes, stdout, stdout_bytes
from quorvelin._stream import AsyncStream, AsyncTextStream
from quorvelin._text import AsyncTextFile
from quorvelin._version import __version__ as __version__
from quorvelin._wrap import WrappedFile, wrap

__all__ = [
    "AsyncFile",
    "AsyncStream",
    "AsyncTextFile",
    "AsyncTextStream",
    "OpenBinaryMode",
    "OpenTextMode",
    "Opening",
    "Path",
    "WrappedFile",
    "cleanup",
    "configure",
    "drain_buffer_pool",
    "drain_handle_pool",
    "get_backend_info",
    "get_config",
    "get_handle_pool_limits",
    "open",
    "os",
    "reset_config",
    "set_handle_pool_limits",
    "set_iocp_worker_count",
    "set_worker_count",
    "shutil",
    "stderr",
    "stderr_bytes",
    "stdin",
    "stdin_bytes",
    "stdout",
    "stdout_bytes",
    "tempfile",
    "wrap",
]


def __dir__() -> list[str]:
    return sorted([*__all__, "__version__"])
