"""What the benchmark runs: sizes per mode, the workloads, and their shared data.

Every contender gets the same plan: the same data file, the same offsets
(drawn from an RNG seeded with the run's seed and the workload id) and the
same expected checksums. The plan is built once in the parent process and
sent to each contender's worker process.
"""

from __future__ import annotations

import os
import random
import zlib
from dataclasses import dataclass

BLOCK = 4096
CHUNK = 1 << 20
DEPTH = 64


@dataclass(frozen=True)
class Sizes:
    file_mib: int
    cached_ops: int      # workload 1, per round
    seq_passes: int      # workload 2: whole-file passes per round
    evicted_ops: int     # workload 3, per round
    write_ops: int       # workload 4 (each of its two variants), per round
    rounds: int          # timed rounds, after one warm-up round
    round_timeout_s: float


SIZES = {
    "quick": Sizes(256, 30_000, 4, 3_000, 4_000, 7, 120.0),
    "full": Sizes(256, 150_000, 16, 20_000, 20_000, 9, 1200.0),
    # Tiny sizes that only check the harness end to end.
    "smoke": Sizes(8, 400, 1, 64, 64, 2, 120.0),
}


@dataclass(frozen=True)
class Workload:
    wid: str             # "1", "2", "3", "4a", "4b"
    title: str
    kind: str            # "random", "seq" or "write"
    unit: str            # "ops/s" or "GB/s"
    depth: int
    evict: bool = False  # drop the file's pages before every round
    lag: bool = False    # run the 1 ms ticker during the rounds (workload 5)


WORKLOADS = [
    Workload("1", "4 KiB random reads, cached, 64 in flight", "random", "ops/s", DEPTH),
    Workload("2", "1 MiB sequential reads, cached, one at a time", "seq", "GB/s", 1),
    Workload("3", "4 KiB random reads, evicted, 64 in flight", "random", "ops/s", DEPTH,
             evict=True, lag=True),
    Workload("4a", "4 KiB writes, one at a time", "write", "ops/s", 1, lag=True),
    Workload("4b", "4 KiB writes, 64 in flight", "write", "ops/s", DEPTH, lag=True),
]


def select_workloads(choice: str) -> tuple[list[Workload], bool]:
    """Turn "1,3,5" into workloads; 5 (loop lag) and 6 (memory) ride on the others.
    The flag says whether 7 (loop held, see held.py) was chosen."""
    wanted = {part.strip() for part in choice.split(",") if part.strip()}
    unknown = wanted - {"1", "2", "3", "4", "5", "6", "7"}
    if unknown:
        raise ValueError(f"unknown workload(s): {', '.join(sorted(unknown))} (choose from 1-7)")
    if "5" in wanted and not wanted & {"3", "4"}:
        wanted |= {"3", "4"}
    if wanted - {"7"} == {"6"}:
        wanted |= {"1", "2", "3", "4"}
    return [w for w in WORKLOADS if w.wid.rstrip("ab") in wanted], "7" in wanted


@dataclass
class DataFile:
    path: str
    size: int
    block_crc: list[int]   # crc32 of every 4 KiB block
    chunk_crc: list[int]   # crc32 of every 1 MiB chunk


def create_data_file(path: str, mib: int, seed: int, progress=None) -> DataFile:
    """Write `mib` MiB of seeded random bytes, fsync them (so eviction works), checksum them."""
    rng = random.Random(f"{seed}-data")
    block_crc, chunk_crc = [], []
    with open(path, "wb") as f:
        for _ in range(mib):
            chunk = rng.randbytes(CHUNK)
            f.write(chunk)
            chunk_crc.append(zlib.crc32(chunk))
            view = memoryview(chunk)
            block_crc.extend(zlib.crc32(view[i:i + BLOCK]) for i in range(0, CHUNK, BLOCK))
            if progress:
                progress()
        f.flush()
        os.fsync(f.fileno())
    return DataFile(path, mib * CHUNK, block_crc, chunk_crc)


def job_for(workload: Workload, sizes: Sizes, data: DataFile, seed: int) -> dict:
    """The worker-side description of one workload; identical for every contender."""
    job = {"wid": workload.wid, "kind": workload.kind, "depth": workload.depth}
    if workload.kind == "random":
        count = sizes.evicted_ops if workload.evict else sizes.cached_ops
        rng = random.Random(f"{seed}-offsets-{workload.wid}")
        blocks = [rng.randrange(data.size // BLOCK) for _ in range(count)]
        job.update(path=data.path, size=BLOCK, offsets=[b * BLOCK for b in blocks],
                   expected=[data.block_crc[b] for b in blocks])
    elif workload.kind == "seq":
        job.update(path=data.path, size=CHUNK, passes=sizes.seq_passes,
                   chunks=data.size // CHUNK, expected=data.chunk_crc)
    else:
        job.update(size=BLOCK, count=sizes.write_ops, seed=f"{seed}-write")
    return job


def ops_per_round(job: dict) -> int:
    if job["kind"] == "random":
        return len(job["offsets"])
    if job["kind"] == "seq":
        return job["passes"] * job["chunks"]
    return job["count"]


def write_blocks(count: int, size: int, seed: str) -> list[bytes]:
    """Distinct blocks for the write workloads: each starts with its own index."""
    rng = random.Random(seed)
    return [i.to_bytes(8, "little") + rng.randbytes(size - 8) for i in range(count)]
