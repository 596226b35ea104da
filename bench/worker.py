"""One contender's process: runs rounds on request and reports what it measured.

Usage (by run.py only): worker.py CONTENDER FD, where FD is one end of a
socket pair carrying pickled messages. A process per contender keeps the
contenders apart (their threads, io_uring rings, pools and event loops) and
makes the resident memory of each one measurable on its own.

Messages in: {"cmd": "prepare", "job": {...}, "path": write_path},
{"cmd": "round", "verify": bool, "lag": bool}, {"cmd": "finish"},
{"cmd": "held", "case": id, "mode": mode, "path": scratch_path}, {"cmd": "quit"}.
Every message gets one reply, a dict with "ok".
"""

from __future__ import annotations

import asyncio
import ctypes
import gc
import os
import sys
import time
import traceback
import zlib
from multiprocessing.connection import Connection

import held
from contenders import CONTENDERS
from held_files import files_for
from plan import write_blocks
from ticker import Ticker

IDLE_LAG_S = 0.5


def memory() -> dict:
    """Resident set (after a collection and a malloc trim, so freed heap is not counted)."""
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except OSError:
        pass
    fields = {}
    with open("/proc/self/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                fields[key] = int(value.split()[0]) / 1024
    return {"rss_mib": fields.get("VmRSS"), "peak_mib": fields.get("VmHWM")}


async def idle_lag() -> list[float]:
    ticker = Ticker()
    task = asyncio.ensure_future(ticker.run())
    await asyncio.sleep(IDLE_LAG_S)
    ticker.running = False
    await task
    return ticker.late


class Worker:
    def __init__(self, contender, loop):
        self.contender, self.loop = contender, loop
        self.job = None
        self.blocks = None

    def prepare(self, job: dict, write_path: str) -> dict:
        self.job = dict(job, write_path=write_path)
        if job["kind"] == "write":
            self.blocks = write_blocks(job["count"], job["size"], job["seed"])
            self.job["expected_crc"] = zlib.crc32(b"".join(self.blocks))
        return {}

    def finish(self) -> dict:
        """Memory after the workload, and the contender's info again: quorvelin settles on
        its backend when a loop opens its first file, so this says which one ran."""
        self.job = self.blocks = None
        return {**memory(), "info": self.contender.info()}

    def held(self, cid: str, mode: str, path: str) -> dict:
        case = next(c for c in held.CASES if c.cid == cid)
        files = files_for(self.contender)
        if files is None or self.contender.name not in case.contenders:
            raise ValueError(f"{self.contender.name} does not take part in case {cid}")
        return self.loop.run_until_complete(
            held.run_case(case, self.contender, files, held.HELD_SIZES[mode], path))

    def round(self, verify: bool, lag: bool) -> dict:
        return self.loop.run_until_complete(self._round(verify, lag))

    async def _round(self, verify: bool, lag: bool) -> dict:
        job, c = self.job, self.contender
        kind = job["kind"]
        if kind == "write":
            open(job["write_path"], "wb").close()
        handle = None
        if kind != "stat":  # a stat round's paths are its handles
            path = job["write_path"] if kind == "write" else job["path"]
            handle = await c.open(path, kind, job["depth"])
        keep = None
        if verify and kind in ("random", "stat"):
            keep = [None] * len(job["paths" if kind == "stat" else "offsets"])
        elif verify and kind in ("seq", "lines"):
            keep = []
        ticker = Ticker() if lag else None
        tick_task = asyncio.ensure_future(ticker.run()) if ticker else None
        if tick_task:
            await asyncio.sleep(0)
        try:
            wall, cpu = time.perf_counter(), time.process_time()
            moved = await self._work(handle, keep)
            wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
        finally:
            if ticker:
                ticker.running = False
                await tick_task
            if handle is not None:
                await c.close(handle)
        return {"elapsed": wall, "cpu": cpu, "bytes": moved,
                "problem": self._check(moved, keep),
                "lag": ticker.late if ticker else None}

    async def _work(self, handle, keep):
        job, c = self.job, self.contender
        if job["kind"] == "lines":
            return await c.lines(handle, keep)
        if job["kind"] == "stat":
            return await c.stats(job["paths"], job["depth"], keep)
        if job["kind"] == "random":
            return await c.random_reads(handle, job["offsets"], job["size"], job["depth"], keep)
        if job["kind"] == "seq":
            return await c.seq_reads(handle, job["size"], job["passes"], job["chunks"], keep)
        return await c.writes(handle, self.blocks, job["size"], job["depth"])

    def _check(self, moved: int, keep) -> str | None:
        """None when everything read or written is right, else what was wrong."""
        job = self.job
        if job["kind"] in ("lines", "stat"):
            expected_bytes = job["size"]
        elif job["kind"] == "random":
            expected_bytes = len(job["offsets"]) * job["size"]
        elif job["kind"] == "seq":
            expected_bytes = job["passes"] * job["chunks"] * job["size"]
        else:
            expected_bytes = job["count"] * job["size"]
        if moved != expected_bytes:
            return f"moved {moved} bytes, expected {expected_bytes}"
        if job["kind"] == "write":
            return self._check_written()
        if keep is None:
            return None
        if job["kind"] == "lines":
            lines, crc = keep
            if lines != job["lines"]:
                return f"{lines} lines read, expected {job['lines']}"
            return "the lines joined differ from the file" if crc != job["crc"] else None
        if job["kind"] == "stat":
            bad = [i for i, size in enumerate(keep) if size != job["sizes"][i]]
            return f"{len(bad)} stats gave a wrong st_size (first: {bad[0]})" if bad else None
        if job["kind"] == "random":
            bad = [i for i, data in enumerate(keep) if zlib.crc32(data) != job["expected"][i]]
            return f"{len(bad)} reads returned wrong data (first: op {bad[0]})" if bad else None
        expected = job["expected"] * job["passes"]
        bad = [i for i, crc in enumerate(keep) if crc != expected[i]]
        return f"{len(bad)} chunks returned wrong data (first: chunk {bad[0]})" if bad else None

    def _check_written(self) -> str | None:
        path = self.job["write_path"]
        with open(path, "rb") as f:
            content = f.read()
        os.unlink(path)  # drops the dirty pages instead of writing them back later
        expected_len = self.job["count"] * self.job["size"]
        if len(content) != expected_len:
            return f"file has {len(content)} bytes, expected {expected_len}"
        if zlib.crc32(content) != self.job["expected_crc"]:
            return "file content differs from what was written"
        return None


def serve(conn: Connection, worker: Worker) -> None:
    handlers = {
        "prepare": lambda m: worker.prepare(m["job"], m["path"]),
        "round": lambda m: worker.round(m["verify"], m["lag"]),
        "finish": lambda m: worker.finish(),
        "held": lambda m: worker.held(m["case"], m["mode"], m["path"]),
    }
    while True:
        message = conn.recv()
        if message["cmd"] == "quit":
            return
        try:
            reply = {"ok": True, **handlers[message["cmd"]](message)}
        except Exception:
            reply = {"ok": False, "error": traceback.format_exc(limit=6)}
        conn.send(reply)


def main() -> None:
    name, fd = sys.argv[1], int(sys.argv[2])
    conn = Connection(fd)
    try:
        contender = CONTENDERS[name]()
        loop = contender.new_loop()
        asyncio.set_event_loop(loop)
        info = contender.info()
    except Exception as error:
        conn.send({"ok": False, "unavailable": f"{type(error).__name__}: {error}"})
        return
    conn.send({"ok": True, "info": info, "notes": contender.notes,
               "idle_lag": loop.run_until_complete(idle_lag()), **memory()})
    try:
        serve(conn, Worker(contender, loop))
    finally:
        loop.close()


if __name__ == "__main__":
    main()
