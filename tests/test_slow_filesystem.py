"""A file system that does not answer holds only the request waiting on it.

Each step of a file's life is started while the FUSE operation it needs is held
(tests/slow_fs.py); the loop must go on running other work meanwhile, and the
step must finish with its result once the operation is let go. A loop that waits
on the file system itself only resumes when the file system gives up holding the
call, which the tests see (``gave_up``).
"""

import asyncio
import threading

import pytest

import quorvelin
from _quorvelin import AsyncFile
from slow_fs import GATED, GIVE_UP_S, MountUnavailable, SlowFS

DATA = bytes(range(256)) * 64
TEXT = "slow but sure\n" * 100


def mount_slow_fs(tmp_path, **options):
    backing, mount = tmp_path / "backing", tmp_path / "mount"
    backing.mkdir()
    mount.mkdir()
    (backing / "data.bin").write_bytes(DATA)
    (backing / "text.txt").write_text(TEXT, encoding="utf-8")
    try:
        return SlowFS(backing, mount, **options)
    except MountUnavailable as e:
        pytest.skip(str(e))


@pytest.fixture
def slow_fs(tmp_path):
    with mount_slow_fs(tmp_path) as fs:
        yield fs


# The operations the loop's own thread must never wait for. Not read: the
# kernel's readahead sends FUSE reads in the background, named after the thread
# that started them, which on the ring is the loop's own (io_uring's first,
# non-blocking attempt) though it never waits for them. Not getattr: see the
# last test.
OFF_THE_LOOP = [op for op in GATED if op not in ("read", "getattr")]


async def until_held(fs, op, count=1):
    """Waits, letting the loop run, until `count` `op` calls wait at their gate."""
    for _ in range(int(2 * GIVE_UP_S / 0.001)):
        if fs.held(op) >= count:
            return
        await asyncio.sleep(0.001)
    raise AssertionError(f"no {op} call reached its gate")


async def while_held(fs, op, start):
    """Calls `start` with `op` held, shows the loop serving other tasks while the
    step it started waits, then lets the operation go; the step's result."""
    loop_thread = threading.get_native_id()
    count = fs.held(op) + 1
    fs.block(op)
    step = asyncio.ensure_future(start())
    await until_held(fs, op, count)
    others = await asyncio.gather(*(asyncio.sleep(0.001, result=i) for i in range(20)))
    for _ in range(200):
        await asyncio.sleep(0)
    assert others == list(range(20))
    assert not fs.gave_up(), "the loop waited for the file system"
    assert not step.done(), f"the step finished with its {op} still held"
    # The step's call goes on; the loop's own thread is still never to wait.
    if op in OFF_THE_LOOP:
        fs.block(op, thread=loop_thread)
    else:
        fs.release(op)
    return await step


def hold_the_loop_thread(fs):
    """Holds every call of OFF_THE_LOOP the calling (loop's) thread makes: one that
    waits is let go only when the file system gives up, which the test sees."""
    for op in OFF_THE_LOOP:
        fs.block(op, thread=threading.get_native_id())


# Each step: the FUSE operation held, and the step itself, which checks its
# outcome once the operation is let go (the backing directory shows what the
# file system got).

async def open_binary(fs):
    f = await while_held(fs, "open", lambda: quorvelin.open(fs.path("data.bin"), "rb"))
    assert await f.read() == DATA
    await f.close()


async def open_text(fs):
    f = await while_held(fs, "open", lambda: quorvelin.open(fs.path("text.txt"), encoding="utf-8"))
    assert await f.read() == TEXT
    await f.close()


async def open_creating(fs):
    f = await while_held(fs, "create", lambda: quorvelin.open(fs.path("new.bin"), "xb"))
    await f.write(b"created")
    await f.close()
    assert (fs.backing_path("new.bin")).read_bytes() == b"created"


async def read_at(fs):
    async with quorvelin.open(fs.path("data.bin"), "rb") as f:
        assert await while_held(fs, "read", lambda: f.read_at(1000, 3000)) == DATA[1000:4000]
        assert await f.tell() == 0


async def read(fs):
    async with quorvelin.open(fs.path("data.bin"), "rb") as f:
        assert await while_held(fs, "read", lambda: f.read(5000)) == DATA[:5000]
        assert await f.read(10) == DATA[5000:5010]


async def write(fs):
    async with quorvelin.open(fs.path("data.bin"), "rb+") as f:
        assert await while_held(fs, "write", lambda: f.write(b"written")) == 7
        assert await f.write(b" after") == 6
    assert fs.backing_path("data.bin").read_bytes() == b"written after" + DATA[13:]


async def fsync(fs):
    async with quorvelin.open(fs.path("data.bin"), "rb+") as f:
        await f.write_at(100, b"flushed")
        assert await while_held(fs, "fsync", f.fsync) is None
        assert fs.backing_path("data.bin").read_bytes()[100:107] == b"flushed"


async def truncate(fs):
    async with quorvelin.open(fs.path("data.bin"), "rb+") as f:
        assert await while_held(fs, "truncate", lambda: f.truncate(10)) == 10
        assert await f.read_at(0) == DATA[:10]
    assert fs.backing_path("data.bin").stat().st_size == 10


async def close(fs):
    f = await quorvelin.open(fs.path("data.bin"), "rb+")
    await f.write(b"kept")
    # close(2) waits for the file system's flush of the descriptor.
    assert await while_held(fs, "flush", f.close) is None
    assert f.closed
    assert fs.backing_path("data.bin").read_bytes()[:4] == b"kept"


async def native_truncating_open(fs):
    # The native constructor opens on the calling thread, by design; only the
    # truncation must leave it: it is the file's first request.
    fs.release("open")

    async def open_and_write():
        f = AsyncFile(fs.path("data.bin"), "wb")
        wrote = await f.write(b"new")  # waits behind the truncation
        await f.close()
        return wrote

    assert await while_held(fs, "truncate", open_and_write) == 3
    assert fs.backing_path("data.bin").read_bytes() == b"new"


STEPS = [open_binary, open_text, open_creating, read_at, read, write, fsync, truncate, close,
         native_truncating_open]


@pytest.mark.parametrize("step", STEPS, ids=[step.__name__ for step in STEPS])
def test_the_loop_runs_while_the_file_system_holds_a_step(run, slow_fs, step):
    hold_the_loop_thread(slow_fs)
    run(step(slow_fs))
    assert not slow_fs.gave_up(), "the loop's thread waited for the file system"


def test_a_held_file_does_not_stop_a_read_of_another(run, slow_fs, make_file):
    other = make_file(DATA)
    hold_the_loop_thread(slow_fs)

    async def main():
        async with quorvelin.open(slow_fs.path("data.bin"), "rb") as held, \
                quorvelin.open(other, "rb") as free:
            slow_fs.block("read")
            waiting = held.read_at(0, 100)
            await until_held(slow_fs, "read")
            assert await free.read_at(10, 5000) == DATA[10:5010]
            assert not waiting.done()
            slow_fs.release("read")
            assert await waiting == DATA[:100]

    run(main())
    assert not slow_fs.gave_up(), "the loop's thread waited for the file system"


# On a file system that caches no attributes every fstat() asks it. Holding the
# loop's own thread's calls (and only them) shows which steps still wait there.
LOOP_THREAD_STATS = {
    "open": lambda fs, f: quorvelin.open(fs.path("data.bin"), "rb"),
    "read_at_to_the_end": lambda fs, f: f.read_at(100),
    "read_to_the_end": lambda fs, f: f.read(),
    "seek_from_the_end": lambda fs, f: f.seek(-10, 2),
}


@pytest.mark.xfail(strict=True, reason=(
    "the native file fstat()s on the loop's thread: adopting a descriptor "
    "(src/file/file_open.cpp open_descriptor_handle: _get_osfhandle and adopt_descriptor "
    "in src/platform/crt_descriptors.cpp, check_served_file_kind in "
    "src/platform/file_kind.cpp; src/engine/file_registration.cpp GetFileSizeEx) and "
    "asking for the file's end (src/file/file_size.cpp current_end -> GetFileSizeEx)"))
@pytest.mark.parametrize("step", LOOP_THREAD_STATS)
def test_the_loop_thread_asks_the_file_system_for_no_attributes(run, tmp_path, step):
    with mount_slow_fs(tmp_path, give_up=0.5, attr_timeout=0, entry_timeout=0) as fs:
        async def main():
            async with quorvelin.open(fs.path("data.bin"), "rb") as f:
                fs.block("getattr", thread=threading.get_native_id())
                result = await LOOP_THREAD_STATS[step](fs, f)
                fs.release("getattr")
                if step == "open":
                    await result.close()

        run(main())
        assert fs.held("getattr") == 0, "the loop's thread waited for the file system"
