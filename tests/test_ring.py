"""io_uring under each loop: reads that miss the page cache go to the loop's own
ring, taken back on the loop's thread. What only a ring has: its refusal and the
fallback to the thread pool, one ring per loop and thread, kept from file to
file and let go with the loop, a thread or a process that ends with reads on its
ring, cancelling reads the kernel already has. Behaviour shared with the pool
runs everywhere through the ``way`` fixture."""

import asyncio
import collections
import errno
import gc
import os
import platform
import threading
import time
import weakref

import pytest

import _quorvelin
from _quorvelin import AsyncFile
from conftest import LOOPS, RUN_TIMEOUT, run_python
from scripted import assert_clean, run_script

RING = _quorvelin.get_backend_info()["backend"] == "io_uring"
needs_ring = pytest.mark.skipif(not RING, reason="io_uring is refused on this machine")

CONTENT = bytes(range(256)) * 64


def missing_cache(hooks, path, count=2**32 - 1):
    """Every read of path takes the asynchronous path, as if never cached."""
    hooks.arm(path, hooks.MISS, 0, count, "read")


FALLBACKS = {
    "switch": ("os.environ['QUORVELIN_BACKEND'] = 'thread_pool'", "QUORVELIN_BACKEND is thread_pool"),
    "hook": ("assert hooks.quorvelin_uring_force_unavailable(b'kernel.io_uring_disabled is 2') == 0",
             "kernel.io_uring_disabled is 2"),
}

FALLBACK_READS = '''
hooks.quorvelin_uring_force_unavailable.argtypes = [ctypes.c_char_p]
{setup}
info = q.get_backend_info()
path = make_file(bytes(range(256)) * 64)
async def main():
    f = q.AsyncFile(path)
    st = os.stat(path)
    assert hooks.quorvelin_fault_arm(st.st_dev, st.st_ino, READS, 6, 0, 100) == 0
    data = await asyncio.gather(*(f.read_at(i * 100, 100) for i in range(100)))
    await f.close()
    return b"".join(data) == (bytes(range(256)) * 64)[:10000]
print(info["backend"], info["is_truly_async"], REASON in info["description"], run(main()))
'''


@pytest.mark.parametrize("cause", sorted(FALLBACKS))
def test_a_refused_ring_falls_back_to_the_pool_and_says_why(tmp_path, cause):
    setup, reason = FALLBACKS[cause]
    result = run_script(FALLBACK_READS.replace("{setup}", setup), tmp_path, REASON=reason)
    assert_clean(result, "thread_pool False True True\n")


# A seccomp filter refusing io_uring_setup with EPERM, as containers do.
SECCOMP = '''
import ctypes, os, struct
libc = ctypes.CDLL(None, use_errno=True)
def instruction(code, jt, jf, k):
    return struct.pack("HBBI", code, jt, jf, k)
program = b"".join([
    instruction(0x20, 0, 0, 0),                  # A = syscall number
    instruction(0x15, 0, 1, 425),                # io_uring_setup?
    instruction(0x06, 0, 0, 0x00050000 | 1),     # refuse with EPERM
    instruction(0x06, 0, 0, 0x7FFF0000),         # allow the rest
])
filters = ctypes.create_string_buffer(program)
fprog = struct.pack("HxxxxxxP", 4, ctypes.addressof(filters))
assert libc.prctl(38, 1, 0, 0, 0) == 0           # no new privileges
assert libc.prctl(22, 2, ctypes.c_char_p(fprog), 0, 0) == 0, ctypes.get_errno()
'''


@pytest.mark.skipif(platform.machine() != "x86_64", reason="the filter names x86-64's syscall")
def test_a_seccomp_refusal_falls_back_to_the_pool(tmp_path, make_file):
    path = make_file(CONTENT)
    result = run_python(SECCOMP + f'''
import asyncio, _quorvelin as q
info = q.get_backend_info()
async def main():
    f = q.AsyncFile({path!r})
    data = await f.read()
    await f.close()
    return data
print(info["backend"], "EPERM" in info["description"], len(asyncio.run(main())))
''')
    assert (result.returncode, result.stderr, result.stdout) == (0, "", "thread_pool True 16384\n")


@needs_ring
def test_the_backend_is_described(monkeypatch):
    monkeypatch.delenv("QUORVELIN_BACKEND", raising=False)
    info = _quorvelin.get_backend_info()
    assert (info["backend"], info["is_truly_async"]) == ("io_uring", True)
    assert "one ring per event loop" in info["description"]
    assert "thread pool" in info["description"]


@needs_ring
def test_a_thread_that_ends_with_reads_on_its_ring_finishes_them_first(make_file, hooks,
                                                                       monkeypatch):
    # The loop is closed with reads in flight and the thread ends: the reads are
    # not cancelled by the thread's end, and the file closes cleanly afterwards.
    monkeypatch.setenv("QUORVELIN_BACKEND", "io_uring")
    path = make_file(CONTENT)
    missing_cache(hooks, path)
    kept = {}

    def worker():
        loop = asyncio.new_event_loop()

        async def issue():
            f = AsyncFile(path)
            return f, [f.read_at(i * 512, 512) for i in range(32)]

        kept["file"], kept["reads"] = loop.run_until_complete(issue())
        loop.close()

    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
    fd = kept["file"].fileno()
    kept["file"]._close_impl()
    end = time.monotonic() + RUN_TIMEOUT
    while os.path.exists(f"/proc/self/fd/{fd}"):
        assert time.monotonic() < end, "the file stayed open"
        time.sleep(0.01)


def rings_created():
    return _quorvelin.get_backend_info()["rings_created"]


def rings_per_loop(way):
    """What a loop's first file makes: a ring on the ring way where the kernel allows it."""
    return int(way == "ring" and _quorvelin.get_backend_info()["backend"] == "io_uring")


def loop_descriptors():
    """The descriptors a loop's state may hold, by kind."""
    kinds = collections.Counter()
    for name in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{name}")
        except OSError:
            continue
        kinds["io_uring" if "io_uring" in target else "eventfd" if "eventfd" in target else "other"] += 1
    return kinds


async def read_rounds(path, rounds):
    for _ in range(rounds):
        f = AsyncFile(path)
        assert await f.read_at(0, 100) == CONTENT[:100]
        await f.close()


def test_a_loop_keeps_one_ring_from_file_to_file(run, make_file, way):
    path = make_file(CONTENT)
    before = rings_created()
    run(read_rounds(path, 5))
    assert rings_created() - before == rings_per_loop(way)


def loop_in_a_thread_that_ends(loop_kind, closed, coro):
    """Runs coro on a new loop in a thread of its own, then closes the loop or
    leaves it to the thread's end; the descriptors that the loop held after
    running, above those of the bare loop, and a weak reference to it."""
    outcome = {}

    def body():
        loop = LOOPS[loop_kind]()
        outcome["loop"] = weakref.ref(loop)
        bare = loop_descriptors()
        loop.run_until_complete(coro)
        outcome["kept"] = loop_descriptors() - bare
        if closed:
            loop.close()

    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    gc.collect()
    return outcome["kept"], outcome["loop"]


def leaves_behind(action, expected=None):
    """What action leaves open (above the descriptors before it) and what it
    closed, once that is `expected` (the workers let go of a dropped reader's
    port a moment later) or a deadline passes."""
    before = loop_descriptors()
    result = action()
    deadline = time.monotonic() + RUN_TIMEOUT
    while True:
        gc.collect()
        after = loop_descriptors()
        changes = (after - before, before - after)
        if expected is None or changes == expected or time.monotonic() > deadline:
            return result, *changes
        time.sleep(0.01)


@pytest.mark.filterwarnings("ignore:unclosed event loop:ResourceWarning")
@pytest.mark.parametrize("closed", [True, False], ids=["closed_by_hand", "dropped_unclosed"])
def test_a_loop_let_go_after_its_files_closed_takes_its_port_and_ring(make_file, way, loop_kind,
                                                                       closed):
    # Between files the loop keeps its port's eventfd and its ring; once the loop
    # is closed, or dropped unclosed as its thread ends, it leaves nothing more
    # behind than a loop that never had a file (uvloop dropped unclosed leaves its
    # own libuv loop's descriptors), and the next loop makes its own ring.
    path = make_file(CONTENT)
    LOOPS[loop_kind]().close()  # the loop library's own descriptors, made once (libuv's signal pipe)
    gc.collect()
    made = rings_created()
    ring = rings_per_loop(way)

    (_, bare_loop), bare_left, _ = leaves_behind(
        lambda: loop_in_a_thread_that_ends(loop_kind, closed, asyncio.sleep(0)))
    (kept, loop), left, gone = leaves_behind(
        lambda: loop_in_a_thread_that_ends(loop_kind, closed, read_rounds(path, 2)),
        expected=(bare_left, collections.Counter()))
    assert kept == +collections.Counter(eventfd=int(way != "engine"), io_uring=ring)
    assert (bare_loop(), loop()) == (None, None)
    assert (left, gone) == (bare_left, collections.Counter())
    assert rings_created() - made == ring

    loop = LOOPS[loop_kind]()
    try:
        loop.run_until_complete(read_rounds(path, 1))
    finally:
        loop.close()
    assert rings_created() - made == 2 * ring


def test_closing_cancels_reads_at_the_ring_or_lets_them_finish(run, make_file, hooks):
    # A read the kernel has cannot always be stopped: each one either brings its
    # data or fails as cancelled, and the close never waits on them.
    path = make_file(CONTENT)

    async def main():
        f = AsyncFile(path)
        missing_cache(hooks, path)
        reads = [f.read_at(i * 64, 64) for i in range(200)]
        await f.close()
        return await asyncio.gather(*reads, return_exceptions=True)

    for i, outcome in enumerate(run(main())):
        if isinstance(outcome, OSError):
            assert outcome.errno == errno.ECANCELED
        else:
            assert outcome == CONTENT[i * 64:i * 64 + 64]


EXIT_WITH_RING_READS = '''
path = make_file(bytes(range(256)) * 4096)
async def main():
    global f
    f = q.AsyncFile(path)
    st = os.stat(path)
    assert hooks.quorvelin_fault_arm(st.st_dev, st.st_ino, READS, 6, 0, 2**32 - 1) == 0
    global reads
    reads = [f.read_at(i * 4096, 4096) for i in range(256)]
    await asyncio.sleep(0)
run(main())
'''


@pytest.mark.parametrize("loop", ["asyncio", "uvloop"])
def test_the_process_ends_cleanly_with_reads_on_a_ring(tmp_path, loop, way):
    for _ in range(5):
        assert_clean(run_script(EXIT_WITH_RING_READS, tmp_path, LOOP=loop))


@needs_ring
@pytest.mark.parametrize("settings", [
    {"io_uring_queue_depth": 4},  # far fewer entries than requests in flight: the rest use the pool
    {"io_uring_sqpoll": True},
    {"io_worker_count": 1},
], ids=["small-ring", "sqpoll", "one-worker"])
def test_ring_settings_change_how_not_what(run, make_file, hooks, config, settings):
    config.configure(settings)
    path = make_file(bytes(100_000))
    blocks = [bytes([i]) * 1000 for i in range(100)]

    async def main():
        f = AsyncFile(path, "r+b")
        missing_cache(hooks, path)
        await asyncio.gather(*(f.write_at(i * 1000, b) for i, b in enumerate(blocks)))
        back = await asyncio.gather(*(f.read_at(i * 1000, 1000) for i in range(100)))
        await f.close()
        return back

    assert run(main()) == blocks
