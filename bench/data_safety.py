"""Figures of loop retention and of appends from two processes, for whichever
build of the extension is on the import path:

    PYTHONPATH=<build dir>:python python bench/data_safety.py [--cycles 3000] [--loop uvloop]

- retention: microseconds per awaited read (median of rounds) sent through the completion port (a
  short-transfer fault forces the path), on a first loop and again after
  `cycles` asyncio.run cycles that each open a file, read it and close it; the
  RSS after those cycles and how many of their loops are still alive.
- journal: two processes append 2,000 records each to one file at once; how
  many records are found whole, once each, of those written.
"""

import argparse
import asyncio
import ctypes
import gc
import os
import statistics
import subprocess
import sys
import tempfile
import time
import weakref
from pathlib import Path

import uvloop

import _quorvelin

TESTS = Path(__file__).resolve().parent.parent / "tests"
sys.path.insert(0, str(TESTS))

from journal import record  # noqa: E402

LOOPS = {"asyncio": asyncio.new_event_loop, "uvloop": uvloop.new_event_loop}
READS, SHORT = 1, 2
TIMED_READS = 1000
ROUNDS = 9
JOURNAL_RECORDS = 2000

_hooks = ctypes.CDLL(_quorvelin.__file__)
_hooks.quorvelin_fault_arm.argtypes = [
    ctypes.c_uint64, ctypes.c_uint64, ctypes.c_uint, ctypes.c_uint, ctypes.c_int, ctypes.c_uint,
]


def through_the_port(path, count):
    st = os.stat(path)
    assert _hooks.quorvelin_fault_arm(st.st_dev, st.st_ino, READS, SHORT, 2**31 - 1, count) == 0


def rss_mib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def run(factory, coro):
    with asyncio.Runner(loop_factory=factory) as runner:
        return runner.run(coro)


async def microseconds_per_pending_read(path):
    """The median of several rounds: one pool thread's wake-up varies a lot."""
    f = _quorvelin.AsyncFile(path)
    rounds = []
    for _ in range(ROUNDS):
        through_the_port(path, TIMED_READS)
        start = time.perf_counter()
        for _ in range(TIMED_READS):
            await f.read_at(0, 10)
        rounds.append((time.perf_counter() - start) / TIMED_READS * 1e6)
    await f.close()
    return statistics.median(rounds)


async def cycle(path, loops):
    loops.append(weakref.ref(asyncio.get_running_loop()))
    f = _quorvelin.AsyncFile(path)
    await f.read_at(0, 5)
    through_the_port(path, 1)
    await f.read_at(5, 5)
    await f.close()


def retention(factory, cycles, folder):
    path = os.path.join(folder, "retention.bin")
    Path(path).write_bytes(b"0123456789")
    first = run(factory, microseconds_per_pending_read(path))
    loops = []
    for _ in range(cycles):
        run(factory, cycle(path, loops))
    gc.collect()
    after = run(factory, microseconds_per_pending_read(path))
    alive = sum(ref() is not None for ref in loops)
    return first, after, rss_mib(), alive


def journal(loop, folder):
    path = os.path.join(folder, "journal.log")
    Path(path).touch()
    writers = {
        name: subprocess.Popen(
            [sys.executable, str(TESTS / "journal.py"), path, name, str(JOURNAL_RECORDS), loop],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        for name in ("p", "q")
    }
    for process in writers.values():
        process.stdout.readline()  # "ready"
    for process in writers.values():
        process.stdin.write("go\n")
        process.stdin.flush()
    for process in writers.values():
        process.communicate()
    expected = {record(w, n) for w in writers for n in range(JOURNAL_RECORDS)}
    lines = [line + b"\n" for line in Path(path).read_bytes().split(b"\n")[:-1]]
    whole = [line for line in lines if line in expected]
    return len(set(whole)), len(expected), len(whole) - len(set(whole)), len(lines) - len(whole)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cycles", type=int, default=3000)
    parser.add_argument("--loop", choices=sorted(LOOPS), default="asyncio")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        first, after, rss, alive = retention(LOOPS[args.loop], args.cycles, folder)
        print(f"extension: {_quorvelin.__file__}")
        print(f"loop: {args.loop}")
        print(f"pending read, first loop: {first:.1f} us")
        print(f"pending read, after {args.cycles} cycles: {after:.1f} us")
        print(f"RSS after {args.cycles} cycles: {rss:.1f} MiB")
        print(f"loops still alive: {alive} of {args.cycles}")
        found, written, doubled, other = journal(args.loop, folder)
        print(f"journal of two processes: {found} of {written} records found whole"
              f" ({doubled} doubled, {other} other lines)")


if __name__ == "__main__":
    main()
