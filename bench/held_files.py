"""The file calls the loop-held cases make, through each library's own API.

Every call returns an awaitable that has already been issued (a future or a
started task), so that "in flight" means the same for every library: the
request has left the caller, whether or not anyone awaits it yet.
"""

from __future__ import annotations

import asyncio
import os


class QuorvelinFiles:
    def __init__(self, contender):
        self.q = contender.q

    async def open(self, path, mode):
        return self.q.AsyncFile(path, mode)

    def write(self, f, offset, data):
        return f.write_at(offset, data)

    def flush(self, f):
        return f.flush()

    def truncate(self, f, size):
        return f.truncate(size)

    def read(self, f, offset, size):
        return f.read_at(offset, size)

    def close(self, f):
        return f.close()


class AiofileFiles:
    """flush is AIOFile.fsync (caio's fsync): AIOFile has no flush of its own."""

    def __init__(self, contender):
        self.contender = contender

    async def open(self, path, mode):
        return await self.contender.new_file(path, mode)

    def write(self, f, offset, data):
        return asyncio.ensure_future(f.write(data, offset))

    def flush(self, f):
        return asyncio.ensure_future(f.fsync())

    def truncate(self, f, size):
        return asyncio.ensure_future(f.truncate(size))

    def read(self, f, offset, size):
        return asyncio.ensure_future(f.read(size, offset))

    def close(self, f):
        return asyncio.ensure_future(f.close())


class AiofilesFiles:
    """aiofiles has no positional calls: writes go where the file position is (the
    cases write in order from 0, or do not look at the content), a read seeks first,
    and flush is flush() then os.fsync through aiofiles' own thread wrapper."""

    def __init__(self, contender):
        import aiofiles.os
        self.aiofiles = contender.aiofiles
        self.fsync = aiofiles.os.wrap(os.fsync)

    async def open(self, path, mode):
        return await self.aiofiles.open(path, mode)

    def write(self, f, offset, data):
        return asyncio.ensure_future(f.write(data))

    def flush(self, f):
        async def flush_and_sync():
            await f.flush()
            await self.fsync(f.fileno())
        return asyncio.ensure_future(flush_and_sync())

    def truncate(self, f, size):
        return asyncio.ensure_future(f.truncate(size))

    def read(self, f, offset, size):
        async def seek_and_read():
            await f.seek(offset)
            return await f.read(size)
        return asyncio.ensure_future(seek_and_read())

    def close(self, f):
        return asyncio.ensure_future(f.close())


FILES = {"quorvelin": QuorvelinFiles, "quorvelin-uvloop": QuorvelinFiles,
         "aiofile": AiofileFiles, "aiofile-nosqpoll": AiofileFiles, "aiofiles": AiofilesFiles}


def files_for(contender):
    """The calls of a contender that takes part in the loop-held cases, else None."""
    kind = FILES.get(contender.name)
    return kind(contender) if kind else None
