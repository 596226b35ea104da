"""Data that must not be lost, doubled, torn or misplaced: appends from several
writers, failed and refused writes, flush behind a held write, and loops that
must not be kept alive by the files they ran."""

import asyncio
import errno
import os
import pathlib
import subprocess
import sys
import threading

import pytest

from _quorvelin import AsyncFile

from conftest import RUN_TIMEOUT
from journal import append_records, check_journal, record, records
from scripted import assert_clean, run_script

COUNT = 2000
JOURNAL = pathlib.Path(__file__).with_name("journal.py")


# ---------------------------------------------------------------- appends from several writers


async def ends_seen_by(f):
    return await f.tell(), await f.seek(0, 2)


def builtin_writer(path, writer):
    with open(path, "ab", buffering=0) as f:
        for line in records(writer, COUNT):
            f.write(line)


@pytest.mark.parametrize("second", ["asyncfile", "builtin-open"])
def test_appends_of_two_writers_are_neither_lost_nor_torn(run, tmp_path, second):
    path = str(tmp_path / "journal.log")
    pathlib.Path(path).touch()

    async def main():
        first = AsyncFile(path, "ab")
        if second == "asyncfile":
            other = AsyncFile(path, "ab")
            await asyncio.gather(append_records(first, "a", COUNT), append_records(other, "b", COUNT))
            seen = {"a": await ends_seen_by(first), "b": await ends_seen_by(other)}
            await other.close()
        else:
            thread = threading.Thread(target=builtin_writer, args=(path, "b"))
            thread.start()
            await append_records(first, "a", COUNT)
            thread.join()
            seen = {"a": await ends_seen_by(first)}
        await first.close()
        return seen

    seen = run(main())
    ends = check_journal(pathlib.Path(path).read_bytes(), {"a": COUNT, "b": COUNT})
    for writer, (position, end) in seen.items():
        assert position >= ends[writer] and end >= ends[writer], writer


def test_appends_of_two_processes_are_neither_lost_nor_torn(tmp_path, loop_kind, way):
    path = str(tmp_path / "journal.log")
    pathlib.Path(path).touch()
    writers = {
        name: subprocess.Popen(
            [sys.executable, str(JOURNAL), path, name, str(COUNT), loop_kind],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for name in ("p", "q")
    }
    for process in writers.values():
        assert process.stdout.readline() == "ready\n", process.stderr.read()
    for process in writers.values():
        process.stdin.write("go\n")
        process.stdin.flush()
    seen = {}
    for name, process in writers.items():
        out, err = process.communicate(timeout=RUN_TIMEOUT)
        assert (process.returncode, err) == (0, "")
        seen[name] = tuple(map(int, out.split()))
    ends = check_journal(pathlib.Path(path).read_bytes(), {"p": COUNT, "q": COUNT})
    for name, (position, end) in seen.items():
        assert position >= ends[name] and end >= ends[name], name


# ---------------------------------------------------------------- failed writes leave no trace


@pytest.mark.parametrize("issued", ["one-by-one", "together"])
def test_failed_append_leaves_no_hole_before_the_next(run, make_file, hooks, issued):
    path = make_file(b"A" * 10)

    async def main():
        f = AsyncFile(path, "ab")
        with hooks.fail(path, error="ENOSPC", kind="write"):
            failing = f.write(b"B" * 100)
            if issued == "one-by-one":
                with pytest.raises(OSError) as e:
                    await failing
            following = f.write(b"C" * 5)
            if issued == "together":
                with pytest.raises(OSError) as e:
                    await failing
            written = await following
        state = await ends_seen_by(f)
        await f.close()
        return e.value.errno, written, state

    assert run(main()) == (errno.ENOSPC, 5, (15, 15))
    assert pathlib.Path(path).read_bytes() == b"A" * 10 + b"C" * 5


@pytest.mark.parametrize(
    "far_write",
    [
        lambda f: f.write_at(2**44, b"x"),
        lambda f: (f.seek(2**44), f.write(b"x"))[1],
    ],
    ids=["write_at", "seek-then-write"],
)
def test_failed_far_write_does_not_move_the_end(run, make_file, hooks, far_write):
    path = make_file(b"0123456789")

    async def main():
        f = AsyncFile(path, "r+b")
        with hooks.fail(path, error="EFBIG", kind="write"):
            with pytest.raises(OSError) as e:
                await far_write(f)
        end = await f.seek(0, 2)
        await f.close()
        return e.value.errno, end

    assert run(main()) == (errno.EFBIG, 10)
    assert os.path.getsize(path) == 10


def fixed_record(number, size):
    return record("d", number)[:-1].ljust(size - 1, b".") + b"\n"


# Records of a size that fills the device exactly, and of one that leaves part
# of a record room at the end.
@pytest.mark.parametrize("size", [1024, 1000])
@pytest.mark.parametrize("issued", ["one-by-one", "together"])
def test_full_disk_fails_each_append_on_its_own_and_leaves_no_hole(run, small_tmpfs, size, issued):
    path = str(small_tmpfs / "journal.log")
    pathlib.Path(path).touch()
    lines = [fixed_record(n, size) for n in range(100)]  # 100 records overflow 64 KiB

    async def main():
        f = AsyncFile(path, "ab")
        if issued == "together":
            outcomes = await asyncio.gather(*map(f.write, lines), return_exceptions=True)
        else:
            outcomes = []
            for line in lines:
                try:
                    outcomes.append(await f.write(line))
                except OSError as e:
                    outcomes.append(e)
        await f.close()
        return outcomes

    outcomes = run(main())
    written = [n for n, outcome in enumerate(outcomes) if outcome == size]
    failed = [outcome for outcome in outcomes if outcome != size]
    assert written == list(range(len(written))) and 0 < len(written) < len(lines)
    assert [(type(e), e.errno) for e in failed] == [(OSError, errno.ENOSPC)] * len(failed)
    data = pathlib.Path(path).read_bytes()
    whole = b"".join(lines[: len(written)])
    assert data[: len(whole)] == whole
    # A device that has room for part of a record takes that part: the append
    # that reports ENOSPC leaves it at the end.
    tail = data[len(whole):]
    assert tail == lines[len(written)][: len(tail)] and len(tail) < size
    assert (len(tail) > 0) == (65536 % size != 0)


# ---------------------------------------------------------------- flush behind a held write


@pytest.mark.parametrize("hold", ["stall", "hang"])
@pytest.mark.parametrize(
    "request_, content",
    [
        (lambda f: f.flush(), b"AB23456789"),
        (lambda f: f.truncate(1), b"A"),
    ],
    ids=["flush", "truncate"],
)
def test_flush_and_truncate_wait_for_the_write_issued_before_them(
        run, make_file, hooks, hold, request_, content, way):
    path = make_file(b"0123456789")

    async def main():
        f = AsyncFile(path, "r+b")
        finished = []
        with getattr(hooks, hold)(path, kind="write"):
            write = f.write(b"AB")
            if hold == "hang":
                hooks.wait_held(1)
            later = request_(f)
            write.add_done_callback(lambda _: finished.append("write"))
            later.add_done_callback(lambda _: finished.append("request"))
            done, _ = await asyncio.wait([later], timeout=0.05)
            held = (write.done(), later.done(), done)
        results = await write, await later
        await f.close()
        return held, results, finished

    assert run(main()) == ((False, False, set()), (2, None), ["write", "request"])
    assert pathlib.Path(path).read_bytes() == content


def test_loop_keeps_running_callbacks_while_a_flush_waits(run, make_file, hooks):
    path = make_file(b"0123456789")
    ticks = 0

    async def main():
        nonlocal ticks
        loop = asyncio.get_running_loop()
        f = AsyncFile(path, "r+b")
        with hooks.hang(path, kind="write"):
            write = f.write(b"AB")
            hooks.wait_held(1)
            flush = f.flush()
            seen = []

            def tick():
                nonlocal ticks
                ticks += 1
                if ticks < 1000:
                    loop.call_soon(tick)
                else:
                    seen.append(flush.done())
                    hooks.release_all()

            # A flush that waited on this thread would keep tick from ever
            # running; the watchdog only turns that into a failure.
            watchdog = threading.Timer(RUN_TIMEOUT / 2, hooks.release_all)
            watchdog.start()
            loop.call_soon(tick)
            results = await write, await flush
            watchdog.cancel()
        await f.close()
        return seen, results

    assert run(main()) == ([False], (2, None))
    assert ticks == 1000


# ---------------------------------------------------------------- loops released


# Each cycle runs a loop that opens a file, reads it inline and through the
# completion port, and closes it or drops it; no loop may outlive its cycle.
LOOP_CYCLES = """
import gc, weakref

PAGE = os.sysconf("SC_PAGE_SIZE")
MISS = 6
path = make_file(b"0123456789")
loops = []

def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE

async def cycle():
    loops.append(weakref.ref(asyncio.get_running_loop()))
    f = q.AsyncFile(path)
    inline = await f.read_at(0, 5)
    st = os.stat(path)
    assert hooks.quorvelin_fault_arm(st.st_dev, st.st_ino, READS, MISS, 0, 1) == 0
    pending = await f.read_at(5, 5)
    assert inline + pending == b"0123456789"
    if CLOSE:
        await f.close()

for n in range(1, 2001):
    run(cycle())
    if n == 200:
        gc.collect()
        early = rss()
gc.collect()
alive = sum(ref() is not None for ref in loops)
grown = rss() - early
# A sanitizer keeps freed memory resident (quarantine): only the loops count there.
assert alive == 0 and (grown < 8 << 20 or os.environ.get("QUORVELIN_SANITIZER")), (alive, grown)
"""


@pytest.mark.parametrize("closed", [True, False], ids=["closed", "dropped"])
def test_loops_and_their_memory_are_released_after_each_run(tmp_path, loop_kind, closed, way):
    assert_clean(run_script(LOOP_CYCLES, tmp_path, timeout=300, LOOP=loop_kind, CLOSE=closed))
