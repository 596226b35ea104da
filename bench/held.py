"""Loop held: how long single calls keep the event loop from running anything else.

Each case runs in the contender's worker process with the 1 ms ticker on its
loop. A case prepares its files (untimed), then times one or more phases; a
phase's figure is the longest lateness of a tick that fell due during it (see
Ticker.held_during). Each phase has free ticks before and after it, so that a
tick held by one phase, or by the case's own checks, is not counted in another
(a tick due in one window that wakes in the next counts in both).

A phase whose awaitable does not finish within the case's time-out stops the
case and asks for a fresh worker. A call that holds the loop for longer than
that cannot be interrupted from inside: the parent then kills the worker.
"""

from __future__ import annotations

import asyncio
import ctypes
import gc
import os
import time
import zlib
from dataclasses import dataclass

from ticker import Ticker

MIB = 1 << 20
SETTLE_S = 0.02          # free ticks around a timed call
GAP_S = 0.002            # between two calls that must follow closely: still two ticks apart
QUORVELIN = ("quorvelin", "quorvelin-uvloop")
PEERS = QUORVELIN + ("aiofiles", "aiofile", "aiofile-nosqpoll")


@dataclass(frozen=True)
class HeldSizes:
    flush_mib: int           # dirty data before flush()
    truncate_mib: int        # synced file size before truncate(0)
    close_writes: int        # writes in flight when close() starts
    close_write_mib: int     # size of each of them
    read_mib: int            # one cached read_at
    repeats: int             # rounds per case and contender
    case_timeout_s: float    # per phase, and the worker's whole answer gets this plus a margin


HELD_SIZES = {
    "quick": HeldSizes(64, 48, 48, 8, 64, 3, 60.0),
    "full": HeldSizes(64, 48, 48, 8, 64, 7, 120.0),
    "smoke": HeldSizes(4, 4, 8, 1, 4, 1, 30.0),
}


@dataclass(frozen=True)
class Case:
    cid: str
    title: str
    contenders: tuple[str, ...]
    phases: tuple[str, ...]   # what each timed phase is called in the results


CASES = [
    Case("flush", "flush() with {flush_mib} MiB dirty", PEERS, ("flush",)),
    Case("truncate", "truncate(0) of a synced {truncate_mib} MiB file", PEERS, ("truncate",)),
    Case("close", "{close_writes} x {close_write_mib} MiB writes issued, not awaited", PEERS,
         ("issue", "close")),
    Case("drop", "last reference dropped, one write hung", QUORVELIN, ("drop",)),
    Case("read", "{read_mib} MiB read_at, cached", PEERS, ("read",)),
]
PHASE_TITLES = {
    "close": "then close() with them in flight",
}
# Names for the goals table, the same in every mode.
PHASE_LABELS = {
    "flush": "flush() of dirty data", "truncate": "truncate(0) of a large file",
    "issue": "issuing large writes", "close": "close() with writes in flight",
    "drop": "dropping a file with a hung write", "read": "large cached read_at",
}


def select_cases(contenders: list[str]) -> list[Case]:
    return [c for c in CASES if set(c.contenders) & set(contenders)]


def phase_title(case: Case, phase: str, sizes: HeldSizes) -> str:
    return PHASE_TITLES.get(phase) or case.title.format(**vars(sizes))


class CaseFailed(Exception):
    pass


class Phases:
    """Times the phases of one case against a running ticker."""

    def __init__(self, ticker: Ticker, timeout_s: float):
        self.ticker, self.timeout_s = ticker, timeout_s
        self.windows: dict[str, tuple[float, float]] = {}

    async def time(self, name: str, call, before: float = SETTLE_S, after: float = SETTLE_S):
        """Runs `call()` and awaits what it returns; the window covers both."""
        await asyncio.sleep(before)
        start = time.perf_counter()
        try:
            async with asyncio.timeout(self.timeout_s):
                result = call()
                if result is not None:
                    result = await result
        except TimeoutError:
            raise CaseFailed(f"{name} did not finish within {self.timeout_s:g} s") from None
        finally:
            self.windows[name] = (start, time.perf_counter())
        # Whatever the case does next (checking what it read, say) must not
        # delay a tick that fell due just before the window closed.
        await asyncio.sleep(after)
        return result

    def figures(self) -> dict:
        return {name: {"held_ms": ms(self.ticker.held_during(start, end)),
                       "call_ms": (end - start) * 1e3}
                for name, (start, end) in self.windows.items()}


def ms(seconds: float | None) -> float | None:
    return None if seconds is None else seconds * 1e3


async def run_case(case: Case, contender, files, sizes: HeldSizes, path: str) -> dict:
    """One round of one case; the reply carries each phase's figures and what went wrong."""
    ticker = Ticker()
    tick_task = asyncio.ensure_future(ticker.run())
    phases = Phases(ticker, sizes.case_timeout_s)
    body = CASE_BODIES[case.cid]
    problem, restart, details = None, False, {}
    try:
        details = await body(contender, files, sizes, path, phases) or {}
    except CaseFailed as error:
        problem, restart = str(error), True
    except TimeoutError:
        problem, restart = f"no answer within {sizes.case_timeout_s:g} s", True
    except Exception as error:
        problem = f"{type(error).__name__}: {error}"
    finally:
        await asyncio.sleep(SETTLE_S)
        ticker.running = False
        await tick_task
        if os.path.exists(path):
            os.unlink(path)  # drops dirty pages instead of writing them back later
    return {"phases": phases.figures(), "problem": problem, "restart": restart,
            "details": details}


def write_plain(path: str, chunk: bytes, count: int, sync: bool) -> None:
    with open(path, "wb") as f:
        for _ in range(count):
            f.write(chunk)
        if sync:
            f.flush()
            os.fsync(f.fileno())


def chunk_of(mib: int) -> bytes:
    return os.urandom(mib * MIB)


async def flush_case(contender, files, sizes, path, phases):
    chunk = chunk_of(8)
    count = sizes.flush_mib * MIB // len(chunk) or 1
    f = await files.open(path, "wb")
    for i in range(count):
        await files.write(f, i * len(chunk), chunk)
    await phases.time("flush", lambda: files.flush(f))
    await files.close(f)
    size = os.path.getsize(path)
    if size != count * len(chunk):
        raise ValueError(f"file has {size} bytes after flush, expected {count * len(chunk)}")


async def truncate_case(contender, files, sizes, path, phases):
    write_plain(path, chunk_of(8), sizes.truncate_mib // 8 or 1, sync=True)
    f = await files.open(path, "r+b")
    await phases.time("truncate", lambda: files.truncate(f, 0))
    await files.close(f)
    if os.path.getsize(path) != 0:
        raise ValueError(f"file has {os.path.getsize(path)} bytes after truncate(0)")


async def close_case(contender, files, sizes, path, phases):
    chunk = chunk_of(sizes.close_write_mib)
    f = await files.open(path, "wb")
    writes = []

    async def issue():
        writes.extend(files.write(f, i * len(chunk), chunk) for i in range(sizes.close_writes))
        await asyncio.sleep(0)  # lets task-based peers submit
    in_flight = []

    def close():
        in_flight.append(sum(not w.done() for w in writes))
        return files.close(f)
    # Close follows closely, so that the writes are still in flight.
    await phases.time("issue", issue, after=GAP_S)
    await phases.time("close", close, before=GAP_S)
    try:
        async with asyncio.timeout(sizes.case_timeout_s):
            outcomes = await asyncio.gather(*writes, return_exceptions=True)
    except TimeoutError:
        raise CaseFailed("writes still unfinished after close()") from None
    failed = sum(isinstance(o, BaseException) for o in outcomes)
    return {"in_flight_at_close": in_flight[0], "writes_failed": failed}


class FaultHooks:
    """The extension's fault hooks (built into the module), reached through ctypes."""

    WRITE, HANG = 2, 5

    def __init__(self, module_file: str):
        lib = ctypes.CDLL(module_file)
        lib.quorvelin_fault_arm.argtypes = [ctypes.c_uint64, ctypes.c_uint64, ctypes.c_uint,
                                            ctypes.c_uint, ctypes.c_int, ctypes.c_uint]
        lib.quorvelin_fault_arm.restype = ctypes.c_int
        lib.quorvelin_fault_held.restype = ctypes.c_uint
        self.lib = lib

    def hang_next_write(self, path: str) -> None:
        st = os.stat(path)
        if self.lib.quorvelin_fault_arm(st.st_dev, st.st_ino, self.WRITE, self.HANG, 0, 1) != 0:
            raise RuntimeError("the fault hook refused its arguments")

    async def wait_held(self, timeout_s: float) -> None:
        async with asyncio.timeout(timeout_s):
            while self.lib.quorvelin_fault_held() < 1:
                await asyncio.sleep(0.001)

    def release(self) -> None:
        self.lib.quorvelin_fault_release()
        self.lib.quorvelin_fault_clear()


async def drop_case(contender, files, sizes, path, phases):
    contender.q.configure({"close_timeout_ms": 4000})
    hooks = FaultHooks(contender.q.__file__)
    write_plain(path, b"0123", 1, sync=False)
    box = [await files.open(path, "r+b")]
    hooks.hang_next_write(path)
    try:
        # A write, which the close must let land (a read would simply be cancelled).
        write = files.write(box[0], 0, b"abcd")
        await hooks.wait_held(sizes.case_timeout_s)
        gc.collect()  # a full collection costs milliseconds of its own: not in the window

        def drop():
            box.clear()  # the only reference: the file's destructor runs here
            gc.collect(0)
        await phases.time("drop", drop)
    finally:
        hooks.release()
    async with asyncio.timeout(sizes.case_timeout_s):
        late = await write
    if late != 4:
        raise ValueError(f"the released write returned {late!r}")


async def read_case(contender, files, sizes, path, phases):
    chunk = chunk_of(8)
    count = sizes.read_mib * MIB // len(chunk) or 1
    write_plain(path, chunk, count, sync=False)
    with open(path, "rb") as warm:
        while warm.read(MIB):
            pass
    f = await files.open(path, "rb")
    data = await phases.time("read", lambda: files.read(f, 0, count * len(chunk)))
    await files.close(f)
    expected = zlib.crc32(chunk * count)
    if len(data) != count * len(chunk) or zlib.crc32(data) != expected:
        raise ValueError(f"read_at returned {len(data)} bytes, not the file's content")


CASE_BODIES = {"flush": flush_case, "truncate": truncate_case, "close": close_case,
               "drop": drop_case, "read": read_case}
