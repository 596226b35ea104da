"""What the benchmark runs: sizes per mode, the workloads, and their shared data.

Every contender gets the same plan: the same data file, the same offsets
(drawn from an RNG seeded with the run's seed and the workload id) and the
same expected checksums. The plan is built once in the parent process and
sent to each contender's worker process. Workloads 8 and 9 (the package's
line iteration and os.stat) have their own inputs: a text file and a folder
of small files.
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
    text_kib: int        # workload 8: the text file read line by line
    stat_files: int      # workload 9: files created, all of them stat-ed 64 at a time (9b)
    stat_serial: int     # 9a: the first this many of them, one at a time
    # Timed rounds of 8 and 9: aiofiles takes about 0.1 ms a line, so their
    # rounds cost far more than the others'.
    api_rounds: int


SIZES = {
    "quick": Sizes(256, 30_000, 4, 3_000, 4_000, 7, 120.0, 1024, 10_000, 2_000, 5),
    "full": Sizes(256, 150_000, 16, 20_000, 20_000, 9, 1200.0, 100 * 1024, 10_000, 10_000, 3),
    # Tiny sizes that only check the harness end to end.
    "smoke": Sizes(8, 400, 1, 64, 64, 2, 120.0, 64, 200, 50, 2),
}


@dataclass(frozen=True)
class Workload:
    wid: str             # "1", "2", "3", "4a", "4b", "8", "9a", "9b"
    title: str           # may name the mode's sizes: {text}, {stat_files}, {stat_serial}
    kind: str            # "random", "seq", "write", "lines" or "stat"
    unit: str            # "ops/s", "GB/s" or "MB/s"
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
    Workload("8", "line iteration of a {text} text file, cached", "lines", "MB/s", 1),
    Workload("9a", "stat of {stat_serial} files, one at a time", "stat", "ops/s", 1),
    Workload("9b", "stat of {stat_files} files, 64 in flight", "stat", "ops/s", DEPTH),
]
# Workloads on the package's Python-level API rather than on the data file.
API_KINDS = ("lines", "stat")


def text_size(sizes: Sizes) -> str:
    kib = sizes.text_kib
    return f"{kib // 1024} MiB" if kib % 1024 == 0 else f"{kib} KiB"


def title_of(workload: Workload, sizes: Sizes) -> str:
    return workload.title.format(text=text_size(sizes), stat_files=f"{sizes.stat_files:,}",
                                 stat_serial=f"{sizes.stat_serial:,}")


def rounds_of(workload: Workload, sizes: Sizes) -> int:
    return sizes.api_rounds if workload.kind in API_KINDS else sizes.rounds


def select_workloads(choice: str) -> tuple[list[Workload], bool]:
    """Turn "1,3,5" into workloads; 5 (loop lag) and 6 (memory) ride on the others.
    The flag says whether 7 (loop held, see held.py) was chosen."""
    wanted = {part.strip() for part in choice.split(",") if part.strip()}
    unknown = wanted - {"1", "2", "3", "4", "5", "6", "7", "8", "9"}
    if unknown:
        raise ValueError(f"unknown workload(s): {', '.join(sorted(unknown))} (choose from 1-9)")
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


@dataclass
class TextFile:
    path: str
    size: int    # bytes, which are also characters: the text is ASCII
    lines: int
    crc: int     # crc32 of the whole file, which is what the lines joined give


# Printable ASCII, with 3 byte values of 256 becoming a newline: lines of 85
# bytes on average, of geometrically spread lengths, some empty.
TEXT_TABLE = bytes(10 if b < 3 else 32 + b % 95 for b in range(256))


def create_text_file(path: str, kib: int, seed: int) -> TextFile:
    rng = random.Random(f"{seed}-text")
    crc = lines = 0
    with open(path, "wb") as f:
        for start in range(0, kib, 1024):
            piece = rng.randbytes(min(1024, kib - start) * 1024).translate(TEXT_TABLE)
            if start + 1024 >= kib:
                piece = piece[:-1] + b"\n"
            f.write(piece)
            crc = zlib.crc32(piece, crc)
            lines += piece.count(b"\n")
    return TextFile(path, kib * 1024, lines, crc)


@dataclass
class StatFiles:
    paths: list[str]
    sizes: list[int]


def create_stat_files(folder: str, count: int, seed: int) -> StatFiles:
    """`count` files of seeded sizes up to 8 KiB, so that each stat has its own answer."""
    rng = random.Random(f"{seed}-stat")
    os.mkdir(folder)
    paths, sizes = [], []
    for i in range(count):
        path = os.path.join(folder, f"{i:05d}.dat")
        size = rng.randrange(8192)
        with open(path, "wb") as f:
            f.write(bytes(size))
        paths.append(path)
        sizes.append(size)
    return StatFiles(paths, sizes)


def job_for(workload: Workload, sizes: Sizes, data, seed: int) -> dict:
    """The worker-side description of one workload; identical for every contender.
    `data` is the workload's input: a DataFile, TextFile or StatFiles."""
    job = {"wid": workload.wid, "kind": workload.kind, "depth": workload.depth}
    if workload.kind == "lines":
        job.update(path=data.path, size=data.size, lines=data.lines, crc=data.crc)
    elif workload.kind == "stat":
        count = sizes.stat_serial if workload.depth == 1 else len(data.paths)
        job.update(paths=data.paths[:count], sizes=data.sizes[:count],
                   size=sum(data.sizes[:count]))
    elif workload.kind == "random":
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
    if job["kind"] == "lines":
        return job["lines"]
    if job["kind"] == "stat":
        return len(job["paths"])
    if job["kind"] == "random":
        return len(job["offsets"])
    if job["kind"] == "seq":
        return job["passes"] * job["chunks"]
    return job["count"]


def write_blocks(count: int, size: int, seed: str) -> list[bytes]:
    """Distinct blocks for the write workloads: each starts with its own index."""
    rng = random.Random(seed)
    return [i.to_bytes(8, "little") + rng.randbytes(size - 8) for i in range(count)]
