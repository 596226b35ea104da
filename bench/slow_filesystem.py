"""How long a slow file system holds the event loop: open + read + close cycles
and open + write + close cycles on a FUSE passthrough whose every open, read,
write, flush and release takes a fixed delay (as a network file system would),
with a 1 ms asyncio ticker running beside them.

For each library and kind of cycle: the total time, the longest hold of the loop
(the longest gap between two ticks, less the tick) and the ticks that ran, as a
share of those a free loop runs in the same time.

    python bench/slow_filesystem.py [--delay-ms 20] [--cycles 10] [--loop uvloop]

Needs root (or FUSE for the user), fuse3 and mfusepy; aiofiles is compared when
it can be imported.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from slow_fs import SlowFS  # noqa: E402

TICK_S = 0.001
SIZE = 4096
DELAYED = ("open", "create", "read", "write", "flush", "release")


class Ticker:
    def __init__(self):
        self.ticks = 0
        self.longest_gap = 0.0
        self._task = None

    async def _run(self):
        last = time.perf_counter()
        while True:
            await asyncio.sleep(TICK_S)
            now = time.perf_counter()
            self.ticks += 1
            self.longest_gap = max(self.longest_gap, now - last)
            last = now

    async def __aenter__(self):
        self._task = asyncio.ensure_future(self._run())
        await asyncio.sleep(0)
        return self

    async def __aexit__(self, *exc):
        self._task.cancel()


async def quorvelin_read(path):
    """read_at: quorvelin's positional read (aiofiles reads at the position, 0)."""
    import quorvelin
    f = await quorvelin.open(path, "rb")
    data = await f.read_at(0, SIZE)
    await f.close()
    return data


async def quorvelin_write(path):
    import quorvelin
    f = await quorvelin.open(path, "r+b")
    await f.write(b"w" * SIZE)
    await f.close()


async def aiofiles_read(path):
    import aiofiles
    async with aiofiles.open(path, "rb") as f:
        return await f.read(SIZE)


async def aiofiles_write(path):
    import aiofiles
    async with aiofiles.open(path, "r+b") as f:
        await f.write(b"w" * SIZE)


async def free_rate(seconds):
    """Ticks per second on a loop doing nothing else."""
    async with Ticker() as ticker:
        start = time.perf_counter()
        await asyncio.sleep(seconds)
        return ticker.ticks / (time.perf_counter() - start)


async def measure(cycle, paths, rate):
    async with Ticker() as ticker:
        start = time.perf_counter()
        for path in paths:
            await cycle(path)
        took = time.perf_counter() - start
    return {"total_ms": took * 1000, "held_ms": max(ticker.longest_gap - TICK_S, 0) * 1000,
            "ticks_pct": 100 * ticker.ticks / (took * rate)}


def contenders():
    found = [("quorvelin", quorvelin_read, quorvelin_write)]
    try:
        import aiofiles  # noqa: F401
    except ImportError:
        print("aiofiles is not importable: measuring quorvelin alone", file=sys.stderr)
    else:
        found.append(("aiofiles", aiofiles_read, aiofiles_write))
    return found


async def main(args):
    root = tempfile.mkdtemp(prefix="slow-fs-")
    backing, mount = os.path.join(root, "backing"), os.path.join(root, "mount")
    os.mkdir(backing)
    os.mkdir(mount)
    names = [f"file{i}.bin" for i in range(args.cycles)]
    for name in names:
        with open(os.path.join(backing, name), "wb") as f:
            f.write(os.urandom(SIZE))
    rate = await free_rate(1.0)
    rows = []
    try:
        with SlowFS(backing, mount) as fs:
            for op in DELAYED:
                fs.delay(op, args.delay_ms / 1000)
            paths = [fs.path(name) for name in names]
            for name, read_cycle, write_cycle in contenders():
                for kind, cycle in (("open+read+close", read_cycle),
                                    ("open+write+close", write_cycle)):
                    await cycle(paths[0])  # imports and first-use set-up, untimed
                    rows.append((name, kind, await measure(cycle, paths, rate)))
    finally:
        shutil.rmtree(root)
    print(f"{args.cycles} cycles, {args.delay_ms} ms per FUSE open/read/write/flush/release, "
          f"{args.loop} loop, free loop {rate:.0f} ticks/s")
    print(f"{'library':<10} {'cycle':<20} {'total ms':>9} {'held ms':>8} {'ticks %':>8}")
    for name, kind, m in rows:
        print(f"{name:<10} {kind:<20} {m['total_ms']:9.1f} {m['held_ms']:8.1f} {m['ticks_pct']:8.0f}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--delay-ms", type=float, default=20.0)
    parser.add_argument("--cycles", type=int, default=10)
    parser.add_argument("--loop", choices=("asyncio", "uvloop"), default="asyncio")
    args = parser.parse_args()
    if args.loop == "uvloop":
        import uvloop
        asyncio.run(main(args), loop_factory=uvloop.new_event_loop)
    else:
        asyncio.run(main(args))
