"""Asynchronous file I/O for asyncio that never blocks the event loop.

Every ``AsyncFile`` method returns an asyncio future of the loop that was
running when the file was opened::

    import asyncio, quorvelin

    async def main():
        async with quorvelin.open("data.bin", "w+b") as f:
            await f.write(b"hello")
            print(await f.read_at(0, 5))

    asyncio.run(main())
"""

from _quorvelin import (
    AsyncFile,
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

from quorvelin._open import open

__all__ = [
    "AsyncFile",
    "cleanup",
    "configure",
    "drain_buffer_pool",
    "drain_handle_pool",
    "get_backend_info",
    "get_config",
    "get_handle_pool_limits",
    "open",
    "reset_config",
    "set_handle_pool_limits",
    "set_iocp_worker_count",
    "set_worker_count",
]
