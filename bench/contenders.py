"""The contenders: one class each, doing the same work through its own API.

Each class opens what it needs (untimed), then runs the kinds of work in its
`kinds`: `random_reads` (4 KiB at given offsets), `seq_reads` (1 MiB at a time
through the whole file, `passes` times), `writes` (4 KiB blocks at i * 4096),
`lines` (iterating over a text file's lines the way its API offers) and
`stats` (os.stat of given paths). Concurrent work uses `depth` tasks pulling
operation indexes from one shared iterator, which is what "N in flight on one
loop" means for every async contender. `keep`, when given, receives what was
read (for verification; `lines` gives the line count and the crc32 of the
lines joined); timed rounds pass None so that storing results does not slow
the loop down.

The inner loops are written out per contender on purpose: a generic adapter
would add a Python call to every operation, and at a million operations per
second that call is a large part of what is measured. Lines and stats of the
async contenders share theirs: `async for` and awaiting the contender's own
stat add nothing between the loop and the call measured.
"""

from __future__ import annotations

import asyncio
import importlib.metadata
import os
import zlib


def version_of(dist: str) -> str:
    try:
        return importlib.metadata.version(dist)
    except importlib.metadata.PackageNotFoundError:
        return "unknown"


def shown_path(path: str) -> str:
    """A path inside the repository relative to it (results are committed and shared)."""
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    inside = os.path.abspath(path).startswith(repo + os.sep)
    return os.path.relpath(path, repo) if inside else path


async def fan_out(count: int, depth: int, body) -> int:
    """Run `depth` tasks of `body(task_index, shared_iterator)`; sum what they return."""
    shared = iter(range(count))
    tasks = min(depth, count) or 1
    return sum(await asyncio.gather(*(body(k, shared) for k in range(tasks))))


async def async_lines(f, keep) -> int:
    """`async for line in f`: the characters read; with `keep`, the count and crc too."""
    total = 0
    if keep is None:
        async for line in f:
            total += len(line)
        return total
    count = crc = 0
    async for line in f:
        total += len(line)
        count += 1
        crc = zlib.crc32(line.encode(), crc)
    keep.extend((count, crc))
    return total


async def async_stats(stat, paths, depth, keep) -> int:
    """`await stat(path)` for each path, `depth` at a time: the sum of st_size."""
    async def body(k, shared):
        total = 0
        for i in shared:
            size = (await stat(paths[i])).st_size
            total += size
            if keep is not None:
                keep[i] = size
        return total
    return await fan_out(len(paths), depth, body)


class Sync:
    name = "sync"
    kinds = ("random", "seq", "write", "lines", "stat")
    notes = ("plain loop on the loop thread: os.pread / FileIO.read (unbuffered) / os.pwrite / "
             "for line in open(path) / os.stat; it blocks the event loop, which the lag "
             "column shows")

    def new_loop(self):
        return asyncio.new_event_loop()

    def info(self) -> dict:
        return {}

    async def open(self, path, purpose, streams):
        if purpose == "seq":
            return open(path, "rb", buffering=0)
        if purpose == "lines":
            return open(path, encoding="utf-8")
        return os.open(path, os.O_RDONLY if purpose == "random" else os.O_WRONLY)

    async def close(self, handle):
        if isinstance(handle, int):
            os.close(handle)
        else:
            handle.close()

    async def random_reads(self, fd, offsets, size, depth, keep):
        pread, total = os.pread, 0
        if keep is None:
            for off in offsets:
                total += len(pread(fd, size, off))
            return total
        for i, off in enumerate(offsets):
            keep[i] = data = pread(fd, size, off)
            total += len(data)
        return total

    async def seq_reads(self, f, size, passes, chunks, keep):
        read, total = f.read, 0
        for _ in range(passes):
            f.seek(0)
            for _ in range(chunks):
                data = read(size)
                total += len(data)
                if keep is not None:
                    keep.append(zlib.crc32(data))
        return total

    async def writes(self, fd, blocks, size, depth):
        pwrite, total = os.pwrite, 0
        for i, block in enumerate(blocks):
            total += pwrite(fd, block, i * size)
        return total

    async def lines(self, f, keep):
        total = 0
        if keep is None:
            for line in f:
                total += len(line)
            return total
        count = crc = 0
        for line in f:
            total += len(line)
            count += 1
            crc = zlib.crc32(line.encode(), crc)
        keep.extend((count, crc))
        return total

    async def stats(self, paths, depth, keep):
        stat, total = os.stat, 0
        for i, path in enumerate(paths):
            size = stat(path).st_size
            total += size
            if keep is not None:
                keep[i] = size
        return total


class Executor(Sync):
    name = "executor"
    # Lines through the executor would be aiofiles' readline without its wrapper.
    kinds = ("random", "seq", "write", "stat")
    notes = ("loop.run_in_executor(None, ...) on the default executor: os.pread / "
             "FileIO.read / os.pwrite / os.stat in its threads")

    def info(self) -> dict:
        return {"default_executor_threads": min(32, (os.cpu_count() or 1) + 4)}

    async def random_reads(self, fd, offsets, size, depth, keep):
        run, pread = asyncio.get_running_loop().run_in_executor, os.pread

        async def body(k, shared):
            total = 0
            for i in shared:
                data = await run(None, pread, fd, size, offsets[i])
                total += len(data)
                if keep is not None:
                    keep[i] = data
            return total
        return await fan_out(len(offsets), depth, body)

    async def seq_reads(self, f, size, passes, chunks, keep):
        run, total = asyncio.get_running_loop().run_in_executor, 0
        for _ in range(passes):
            await run(None, f.seek, 0)
            for _ in range(chunks):
                data = await run(None, f.read, size)
                total += len(data)
                if keep is not None:
                    keep.append(zlib.crc32(data))
        return total

    async def writes(self, fd, blocks, size, depth):
        run, pwrite = asyncio.get_running_loop().run_in_executor, os.pwrite

        async def body(k, shared):
            total = 0
            for i in shared:
                total += await run(None, pwrite, fd, blocks[i], i * size)
            return total
        return await fan_out(len(blocks), depth, body)

    async def stats(self, paths, depth, keep):
        run, stat = asyncio.get_running_loop().run_in_executor, os.stat
        return await async_stats(lambda path: run(None, stat, path), paths, depth, keep)


class Aiofiles:
    name = "aiofiles"
    kinds = ("random", "seq", "write", "lines", "stat")
    notes = ("aiofiles has no positional I/O: one file object per task (default buffering), "
             "seek() then read()/write() per operation, the seek skipped when the object is "
             "already at the offset; buffered writes are flushed (no fsync) inside the timing; "
             "lines: async for line in aiofiles.open(path, 'r'); stat: aiofiles.os.stat")

    def __init__(self):
        import aiofiles
        import aiofiles.os
        self.aiofiles = aiofiles

    def new_loop(self):
        return asyncio.new_event_loop()

    def info(self) -> dict:
        return {"version": version_of("aiofiles")}

    async def open(self, path, purpose, streams):
        if purpose == "lines":
            return [await self.aiofiles.open(path, "r", encoding="utf-8")]
        mode = "r+b" if purpose == "write" else "rb"
        return [await self.aiofiles.open(path, mode) for _ in range(streams)]

    async def close(self, files):
        for f in files:
            await f.close()

    async def random_reads(self, files, offsets, size, depth, keep):
        async def body(k, shared):
            f, pos, total = files[k], 0, 0
            for i in shared:
                if offsets[i] != pos:
                    await f.seek(offsets[i])
                data = await f.read(size)
                pos = offsets[i] + len(data)
                total += len(data)
                if keep is not None:
                    keep[i] = data
            return total
        return await fan_out(len(offsets), depth, body)

    async def seq_reads(self, files, size, passes, chunks, keep):
        f, total = files[0], 0
        for _ in range(passes):
            await f.seek(0)
            for _ in range(chunks):
                data = await f.read(size)
                total += len(data)
                if keep is not None:
                    keep.append(zlib.crc32(data))
        return total

    async def writes(self, files, blocks, size, depth):
        async def body(k, shared):
            f, pos, total = files[k], 0, 0
            for i in shared:
                if i * size != pos:
                    await f.seek(i * size)
                total += await f.write(blocks[i])
                pos = i * size + size
            await f.flush()
            return total
        return await fan_out(len(blocks), depth, body)

    async def lines(self, files, keep):
        return await async_lines(files[0], keep)

    async def stats(self, paths, depth, keep):
        return await async_stats(self.aiofiles.os.stat, paths, depth, keep)


class Aiofile:
    name = "aiofile"
    kinds = ("random", "seq", "write", "lines")   # it has no stat
    notes = ("aiofile.AIOFile read(size, offset) / write(data, offset) on caio's default "
             "context (its backend and whether it runs io_uring with SQPOLL are in info); "
             "lines: async for line in aiofile.LineReader(AIOFile(path, 'r')), its default "
             "4192-byte chunks")

    def __init__(self):
        import aiofile
        import caio
        self.aiofile, self.caio = aiofile, caio

    def new_loop(self):
        return asyncio.new_event_loop()

    def context(self):
        """The caio context the files use; the default one is made per loop by aiofile."""
        return self.aiofile.aio.get_default_context()

    def info(self) -> dict:
        return {"version": version_of("aiofile"), "caio": version_of("caio"),
                "caio_backend": self.caio.AsyncioContext.__module__,
                "sqpoll": bool(getattr(self.context().context, "sqpoll", False))}

    async def new_file(self, path, mode):
        f = self.aiofile.AIOFile(path, mode, context=self.context())
        await f.open()
        return f

    async def open(self, path, purpose, streams):
        mode = {"write": "wb", "lines": "r"}.get(purpose, "rb")
        return await self.new_file(path, mode)

    async def close(self, f):
        await f.close()

    async def random_reads(self, f, offsets, size, depth, keep):
        read = f.read

        async def body(k, shared):
            total = 0
            for i in shared:
                data = await read(size, offsets[i])
                total += len(data)
                if keep is not None:
                    keep[i] = data
            return total
        return await fan_out(len(offsets), depth, body)

    async def seq_reads(self, f, size, passes, chunks, keep):
        read, total = f.read, 0
        for _ in range(passes):
            offset = 0
            for _ in range(chunks):
                data = await read(size, offset)
                offset += len(data)
                total += len(data)
                if keep is not None:
                    keep.append(zlib.crc32(data))
        return total

    async def writes(self, f, blocks, size, depth):
        write = f.write

        async def body(k, shared):
            total = 0
            for i in shared:
                total += await write(blocks[i], i * size)
            return total
        return await fan_out(len(blocks), depth, body)

    async def lines(self, f, keep):
        return await async_lines(self.aiofile.LineReader(f), keep)


class AiofileNoSqpoll(Aiofile):
    name = "aiofile-nosqpoll"
    notes = ("the same aiofile code on a caio io_uring context made with sqpoll=False "
             "(caio's default turns SQPOLL on wherever the kernel allows it)")

    def __init__(self):
        super().__init__()
        if not self.caio.AsyncioContext.__module__.endswith("linux_uring_asyncio"):
            raise RuntimeError(f"caio's backend is {self.caio.AsyncioContext.__module__}, "
                               "not io_uring: there is no SQPOLL to turn off")
        self.own_context = None

    def new_loop(self):
        loop = asyncio.new_event_loop()
        self.own_context = self.caio.AsyncioContext(loop=loop, sqpoll=False)
        return loop

    def context(self):
        return self.own_context


class Quorvelin:
    name = "quorvelin"
    kinds = ("random", "seq", "write", "lines", "stat")
    # Set in the worker process's environment from its start (see process_environment).
    environment: dict[str, str] = {}
    notes = ("AsyncFile.read_at / read (sequential) / write_at on the default asyncio loop, "
             "the extension's defaults (no QUORVELIN_BACKEND or QUORVELIN_DELIVERY); "
             "lines: async for line in quorvelin.open(path, 'r'); stat: quorvelin.os.stat")

    def __init__(self):
        import _quorvelin
        import quorvelin
        self.q, self.package = _quorvelin, quorvelin

    def new_loop(self):
        return asyncio.new_event_loop()

    def info(self) -> dict:
        return {"module_file": shown_path(self.q.__file__),
                "backend_info": dict(self.q.get_backend_info()),
                "config": dict(self.q.get_config()), "environment": dict(self.environment)}

    async def open(self, path, purpose, streams):
        if purpose == "lines":
            return await self.package.open(path, "r", encoding="utf-8")
        return self.q.AsyncFile(path, "wb" if purpose == "write" else "rb")

    async def close(self, f):
        await f.close()

    async def random_reads(self, f, offsets, size, depth, keep):
        read_at = f.read_at

        async def body(k, shared):
            total = 0
            for i in shared:
                data = await read_at(offsets[i], size)
                total += len(data)
                if keep is not None:
                    keep[i] = data
            return total
        return await fan_out(len(offsets), depth, body)

    async def seq_reads(self, f, size, passes, chunks, keep):
        read, total = f.read, 0
        for _ in range(passes):
            await f.seek(0)
            for _ in range(chunks):
                data = await read(size)
                total += len(data)
                if keep is not None:
                    keep.append(zlib.crc32(data))
        return total

    async def writes(self, f, blocks, size, depth):
        write_at = f.write_at

        async def body(k, shared):
            total = 0
            for i in shared:
                total += await write_at(i * size, blocks[i])
            return total
        return await fan_out(len(blocks), depth, body)

    async def lines(self, f, keep):
        return await async_lines(f, keep)

    async def stats(self, paths, depth, keep):
        return await async_stats(self.package.os.stat, paths, depth, keep)


class QuorvelinUvloop(Quorvelin):
    name = "quorvelin-uvloop"
    notes = "the same quorvelin code on a uvloop event loop"

    def __init__(self):
        super().__init__()
        import uvloop
        self.uvloop = uvloop

    def new_loop(self):
        return self.uvloop.new_event_loop()

    def info(self) -> dict:
        return {**super().info(), "uvloop": version_of("uvloop")}


class QuorvelinPool(Quorvelin):
    name = "quorvelin-pool"
    environment = {"QUORVELIN_BACKEND": "thread_pool", "QUORVELIN_DELIVERY": "loop"}
    notes = ("the same quorvelin code with QUORVELIN_BACKEND=thread_pool (blocking calls on the "
             "extension's pool threads) and QUORVELIN_DELIVERY=loop (completions reaped on the "
             "loop's thread), asyncio loop")


class QuorvelinEngine(Quorvelin):
    name = "quorvelin-engine"
    environment = {"QUORVELIN_BACKEND": "thread_pool", "QUORVELIN_DELIVERY": "engine"}
    notes = ("the same quorvelin code with QUORVELIN_BACKEND=thread_pool and "
             "QUORVELIN_DELIVERY=engine (results handed to the loop by the engine's worker "
             "threads through call_soon_threadsafe, the previous release's way), asyncio loop")


CONTENDERS = {c.name: c for c in (Sync, Executor, Aiofiles, Aiofile, AiofileNoSqpoll,
                                   Quorvelin, QuorvelinUvloop, QuorvelinPool, QuorvelinEngine)}
# What quorvelin reads from the environment when a loop opens its first file.
QUORVELIN_CHOICES = ("QUORVELIN_BACKEND", "QUORVELIN_DELIVERY")


def process_environment(name: str) -> dict[str, str]:
    """A contender's process environment: the bench's own without quorvelin's choices, which
    each row sets for itself, so that a row runs the way its name says whatever the shell has."""
    inherited = {k: v for k, v in os.environ.items() if k not in QUORVELIN_CHOICES}
    return {**inherited, **getattr(CONTENDERS[name], "environment", {})}
