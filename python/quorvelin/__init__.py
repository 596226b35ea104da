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

``quorvelin.os`` runs ``os``'s file-system calls off the loop's thread, and
``quorvelin.tempfile`` makes temporary files (of this package) and directories.
``configure()`` and ``get_config()`` tune the engine; ``get_backend_info()``
says how requests run in this process.
"""

from quorvelin import os, tempfile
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
from quorvelin._text import AsyncTextFile
from quorvelin._version import __version__

__all__ = [
    "AsyncFile",
    "AsyncTextFile",
    "OpenBinaryMode",
    "OpenTextMode",
    "Opening",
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
    "tempfile",
]


def __dir__() -> list[str]:
    return sorted([*__all__, "__version__"])
