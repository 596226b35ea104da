"""close, _close_impl, destruction and fileno."""

import asyncio
import errno
import gc
import os
import random
import subprocess
import sys
import threading
import time

import pytest

from _quorvelin import AsyncFile

CONTENT = b"0123456789"
TESTS = os.path.dirname(__file__)

# Every future-returning method but close, with arguments.
OPERATIONS = {
    "read": lambda f: f.read(),
    "read_at": lambda f: f.read_at(0, 1),
    "readinto": lambda f: f.readinto(bytearray(4)),
    "write": lambda f: f.write(b"x"),
    "write_at": lambda f: f.write_at(0, b"x"),
    "seek": lambda f: f.seek(1),
    "tell": lambda f: f.tell(),
    "truncate": lambda f: f.truncate(1),
    "flush": lambda f: f.flush(),
}


def descriptors_of(path):
    """This process's descriptors that name `path`."""
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == path:
                found.append(int(fd))
        except OSError:
            pass
    return found


def test_close_of_an_idle_file(run, make_file):
    path = make_file(CONTENT)

    async def main():
        f = AsyncFile(path)
        assert descriptors_of(path)
        closing = f.close()
        # close(2) can wait for the device: it runs off the loop's thread, and the
        # future settles once the descriptor is closed.
        return await closing, descriptors_of(path), f.fileno()

    assert run(main()) == (None, [], -1)


@pytest.mark.parametrize("operation", OPERATIONS)
def test_operations_after_close_give_file_not_open(run, make_file, operation):
    path = make_file(CONTENT)

    async def main():
        f = AsyncFile(path, "r+b")
        await f.close()
        future = OPERATIONS[operation](f)
        assert future.get_loop() is asyncio.get_running_loop()
        with pytest.raises(ValueError, match="^File not open.$"):
            await future

    run(main())


def test_closed_check_comes_before_refusals_at_the_call(run, make_file):
    path = make_file(CONTENT)

    async def main():
        f = AsyncFile(path, "ab")
        await f.close()
        for future in (f.write_at(0, b"x"), f.write(memoryview(bytearray(8)))):
            with pytest.raises(ValueError, match="^File not open.$"):
                await future

    run(main())


def test_file_not_open_futures_belong_to_the_loop_running_at_the_call(make_file):
    path = make_file(CONTENT)

    async def open_and_close():
        f = AsyncFile(path)
        await f.close()
        return f

    f = asyncio.run(open_and_close())

    async def later():
        loop = asyncio.get_running_loop()
        read, close = f.read(), f.close()
        assert read.get_loop() is loop and close.get_loop() is loop
        with pytest.raises(ValueError, match="^File not open.$"):
            await read
        return await close

    assert asyncio.run(later()) is None
    with pytest.raises(RuntimeError, match="no running event loop"):
        f.read()
    with pytest.raises(RuntimeError, match="no running event loop"):
        f.close()


def test_close_impl_detaches_and_close_still_answers(run, make_file):
    path = make_file(CONTENT)

    async def main():
        f = AsyncFile(path)
        first = f._close_impl()
        gone = descriptors_of(path)
        second = f._close_impl()
        with pytest.raises(ValueError, match="^File not open.$"):
            await f.read()
        return first, second, gone, await f.close(), f.fileno()

    assert run(main()) == (None, None, [], None, -1)


def test_dropping_the_last_reference_closes_the_file(run, make_file):
    path = make_file(CONTENT)

    async def main():
        f = AsyncFile(path, "r+b")
        await f.write(b"AB")
        assert descriptors_of(path)
        del f
        gc.collect()
        return descriptors_of(path)

    assert run(main()) == []


def test_a_drop_with_nothing_in_flight_closes_before_it_returns(run, make_file, completion):
    path = make_file(CONTENT)

    async def main():
        left_open = 0
        for _ in range(100):
            f = AsyncFile(path, "r+b")
            await f.write_at(0, b"AB")
            await f.read_at(0, 2)
            del f
            gc.collect()
            left_open += bool(descriptors_of(path))
        return left_open

    with completion.route(path):
        assert run(main()) == 0


def test_fileno_gives_the_files_own_descriptor_on_each_call(run, make_file):
    path = make_file(CONTENT)

    async def main():
        f = AsyncFile(path, "r+b")
        numbers = {f.fileno() for _ in range(3)}
        await f.write(b"AB")
        numbers.add(f.fileno())
        (number,) = numbers
        # The file's only descriptor is the one fileno() gives.
        own = descriptors_of(path) == [number] and os.path.sameopenfile(number, f.fileno())
        data = os.pread(number, 10, 0)
        await f.close()
        return own, data, f.fileno(), descriptors_of(path)

    assert run(main()) == (True, b"AB23456789", -1, [])


def test_fileno_leaves_no_descriptor_behind(run, make_file):
    path = make_file(CONTENT)

    async def main():
        f = AsyncFile(path)
        before = len(os.listdir("/proc/self/fd"))
        sizes = {os.fstat(f.fileno()).st_size for _ in range(1000)}
        after = len(os.listdir("/proc/self/fd"))
        named = descriptors_of(path) == [f.fileno()]
        await f.close()
        return sizes, after - before, named, descriptors_of(path)

    assert run(main()) == ({10}, 0, True, [])


def test_close_cancels_a_stalled_read(run, make_file, hooks):
    path = make_file(CONTENT)

    async def main():
        f = AsyncFile(path)
        with hooks.stall(path, count=1):
            read = f.read(4)
            assert await f.close() is None
        with pytest.raises(OSError) as e:
            await read
        return type(e.value), e.value.args, e.value.winerror, descriptors_of(path)

    # ECANCELED, and STATUS_CANCELLED (0xC0000120) as a signed 32-bit number.
    assert run(main()) == (OSError, (errno.ECANCELED, "I/O operation failed"), -1073741536, [])


def test_close_lets_a_write_already_issued_land(run, make_file, hooks):
    path = make_file(CONTENT)

    async def main():
        f = AsyncFile(path, "r+b")
        with hooks.stall(path, count=1, kind="write"):
            write = f.write(b"AB")
            closing = f.close()
            waited = not closing.done()
            hooks.release_all()
            closed = await closing
        return waited, closed, await write, f.fileno()

    assert run(main()) == (True, None, 2, -1)
    assert open(path, "rb").read() == b"AB23456789"


@pytest.mark.parametrize("closer", ["close", "_close_impl", "destructor"])
def test_many_unawaited_writes_all_land(run, make_file, closer):
    path = make_file(b"")
    count = 2000

    async def main():
        f = AsyncFile(path, "wb")
        writes = [f.write(i.to_bytes(4, "big")) for i in range(count)]
        if closer == "close":
            await f.close()
        elif closer == "_close_impl":
            f._close_impl()
        else:
            del f
        return await asyncio.gather(*writes)

    assert run(main()) == [4] * count
    data = open(path, "rb").read()
    assert [int.from_bytes(data[i:i + 4], "big") for i in range(0, len(data), 4)] == list(range(count))


def test_close_stops_waiting_for_a_request_at_its_time_out(run, make_file, hooks, config):
    config.configure({"close_timeout_ms": 50})
    path = make_file(CONTENT)

    async def main():
        f = AsyncFile(path, "r+b")
        with hooks.hang(path, count=1, kind="write"):
            write = f.write(b"AB")
            hooks.wait_held(1)
            closing = f.close()
            assert not closing.done() and not write.done()
            assert await closing is None
            # The write failed when the close stopped waiting, not later.
            assert write.done()
            with pytest.raises(TimeoutError) as e:
                await write
            assert f.fileno() == -1
            with pytest.raises(ValueError, match="^File not open.$"):
                await f.read()
            assert descriptors_of(path)  # the running write still holds it
        deadline = time.monotonic() + 30
        while descriptors_of(path):
            assert time.monotonic() < deadline
            await asyncio.sleep(0.001)
        return e.value.errno, e.value.winerror

    # ETIMEDOUT, with Win32's ERROR_TIMEOUT; its late completion changes nothing.
    assert run(main()) == (errno.ETIMEDOUT, 1460)


def test_requests_from_another_thread_while_close_waits(run, make_file, hooks, config):
    config.configure({"close_timeout_ms": 30000})
    path = make_file(CONTENT)
    seen = []

    def other_thread(f, closing):
        closing.wait()
        while True:
            future = f.read_at(0, 0)
            try:
                future.result()
            except ValueError as e:
                seen.append(str(e))
                if str(e) == "I/O operation on closed file.":
                    hooks.release_all()  # lets the close finish
                    return
                if str(e) == "File not open.":
                    return

    async def main():
        f = AsyncFile(path, "r+b")
        with hooks.hang(path, count=1, kind="write"):
            write = f.write(b"AB")
            hooks.wait_held(1)
            closing = threading.Event()
            thread = threading.Thread(target=other_thread, args=(f, closing))
            thread.start()
            closing.set()
            await f.close()
            thread.join()
        return await write

    assert run(main()) == 2
    assert seen == ["I/O operation on closed file."]


def test_close_from_another_loop_uses_the_files_loop(make_file):
    path = make_file(CONTENT)
    holder = {}

    async def open_file():
        holder["file"] = AsyncFile(path)
        holder["loop"] = asyncio.get_running_loop()
        await asyncio.sleep(0)

    def in_other_loop():
        async def close():
            return holder["file"].close()

        return asyncio.run(close())

    async def main():
        await open_file()
        closing = await asyncio.to_thread(in_other_loop)
        assert closing.get_loop() is holder["loop"]
        return await closing

    assert asyncio.run(main()) is None


def test_close_racing_with_requests_from_other_threads(run, make_file, completion):
    """Whatever the interleaving, every request made before or during the close
    settles, with a result or one of the closed-file errors, and nothing crashes."""
    size = 1 << 20
    path = make_file(os.urandom(size))
    threads_count = 4
    refused_without_loop = []

    async def main():
        f = AsyncFile(path, "r+b")
        start = threading.Barrier(threads_count + 1)
        futures = []

        def requests(seed):
            rng = random.Random(seed)
            start.wait()
            for _ in range(300):
                call = rng.choice([
                    lambda: f.read_at(rng.randrange(size), 4096),
                    lambda: f.write_at(rng.randrange(size), b"x" * 100),
                    lambda: f.read(100),
                ])
                try:
                    futures.append(call())
                except RuntimeError:
                    # Once the file has left the table, its futures come from the
                    # calling thread's running loop, and these threads run none.
                    refused_without_loop.append(True)
                time.sleep(0)  # lets the other threads, and the close, interleave

        threads = [threading.Thread(target=requests, args=(i,)) for i in range(threads_count)]
        for thread in threads:
            thread.start()
        start.wait()
        while len(futures) < threads_count * 100:
            time.sleep(0.0005)  # lets the threads run
        closing = f.close()
        for thread in threads:
            thread.join()
        await closing
        return await asyncio.gather(*futures, return_exceptions=True)

    with completion.route(path):
        results = run(main())
    for result in results:
        if isinstance(result, BaseException):
            assert (type(result), result.args) in {
                (ValueError, ("I/O operation on closed file.",)),
                (OSError, (errno.ECANCELED, "I/O operation failed")),
            }
        else:
            assert result in (100, 4096) or isinstance(result, bytes)
    assert descriptors_of(path) == []


EXIT_DURING_CLOSE = """
import asyncio, ctypes, os, sys, threading
import _quorvelin as q
from conftest import Hooks

path = sys.argv[1]
hooks = Hooks()
waiting = threading.Event()

async def close_while_exiting():
    q.configure({{"close_timeout_ms": 200}})
    f = q.AsyncFile(path, "r+b")
    hooks.arm(path, Hooks.HANG, kind="write")
    write = f.write(b"x")
    write.add_done_callback(lambda done: done.exception())
    hooks.wait_held(1)
    waiting.set()
    # The close waits for the hung write; the interpreter finalizes meanwhile, and
    # its exit hook closes every file, waiting with the interpreter lock released.
    {close}
    await asyncio.sleep(3600)

threading.Thread(target=lambda: asyncio.run(close_while_exiting()), daemon=True).start()
waiting.wait(30)
"""


@pytest.mark.parametrize(
    "close",
    ["await f.close()", "f._close_impl()", "del f"],
    ids=["close", "close_impl", "destructor"],
)
def test_exit_while_a_daemon_thread_waits_in_close(make_file, close):
    path = make_file(CONTENT)
    code = EXIT_DURING_CLOSE.format(close=close)
    done = subprocess.run(
        [sys.executable, "-c", code, path],
        capture_output=True, text=True, timeout=60,
        env={**os.environ, "PYTHONPATH": os.pathsep.join([TESTS, os.environ.get("PYTHONPATH", "")])},
    )
    assert (done.returncode, done.stderr) == (0, "")
