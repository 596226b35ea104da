"""quorvelin's binary file against the builtin's files: truncation, flushing and
syncing, the reading and writing methods ported code expects, the loop a file
belongs to, and the warning for a file dropped open.

The tables run each case on the builtin's file and on quorvelin's, each on its
own copy of the same file: the results, positions, errors (class and errno) and
the bytes left on disk must be the same.
"""

import asyncio
import contextlib
import errno
import inspect
import os
import pathlib
import subprocess
import sys
import textwrap
import threading
import warnings

import pytest

import quorvelin
from conftest import LOOPS, RUN_TIMEOUT
from slow_fs import MountUnavailable, SlowFS

DIGITS = b"0123456789"
LINES = b"line one\nline two\nthird\n"


def failure(error):
    return ("error", type(error), getattr(error, "errno", None))


class Buffer:
    """A readinto argument: a new bytearray of `size` for each side of a case."""

    def __init__(self, size):
        self.size = size


class Lines:
    """A writelines argument that is an iterator, made anew for each side."""

    def __init__(self, *lines):
        self.lines = lines


def arguments(args):
    made = []
    for arg in args:
        if isinstance(arg, Buffer):
            arg = bytearray(arg.size)
        elif isinstance(arg, Lines):
            arg = iter(arg.lines)
        made.append(arg)
    return made


def result_of(value, args):
    """What a call gave, with what it read into a buffer."""
    buffers = [bytes(arg) for arg in args if isinstance(arg, bytearray)]
    return (value, *buffers) if buffers else value


def builtin_play(path, mode, buffering, calls):
    results = []
    with open(path, mode, buffering=buffering) as f:
        for name, *args in calls:
            args = arguments(args)
            try:
                results.append(result_of(getattr(f, name)(*args), args))
            except Exception as e:
                results.append(failure(e))
    return results


async def quorvelin_play(path, mode, buffering, calls):
    results = []
    async with quorvelin.open(path, mode, buffering=buffering) as f:
        for name, *args in calls:
            args = arguments(args)
            try:
                value = getattr(f, name)(*args)
                if inspect.isawaitable(value):
                    value = await value
                results.append(result_of(value, args))
            except Exception as e:
                results.append(failure(e))
    return results


def compare(run, tmp_path, content, mode, buffering, calls):
    """The case on tmp_path/builtin.bin and tmp_path/quorvelin.bin: both results."""
    ours, theirs = tmp_path / "quorvelin.bin", tmp_path / "builtin.bin"
    for path in (ours, theirs):
        path.write_bytes(content)
    expected = builtin_play(theirs, mode, buffering, calls), theirs.read_bytes()
    got = run(quorvelin_play(str(ours), mode, buffering, calls)), ours.read_bytes()
    assert got == expected


# ------------------------------------------------------------------ truncate

OPENINGS = [("r+b", -1), ("r+b", 0), ("a+b", -1), ("w+b", 0), ("rb", -1)]

TRUNCATIONS = {
    "at the position": [("seek", 8), ("truncate",), ("tell",), ("read",)],
    "at an explicit None": [("read", 4), ("truncate", None), ("tell",), ("read",)],
    # Not tell() after the write: an append there leaves the builtin's buffered file
    # at 9, its unbuffered one at 4.
    "below the position keeps it": [("seek", 8), ("truncate", 3), ("tell",), ("write", b"Z"),
                                    ("seek", 0), ("read",)],
    "to zero from the end": [("seek", 0, 2), ("truncate", 0), ("tell",), ("read",)],
    "beyond the end": [("seek", 2), ("truncate", 20), ("tell",), ("read",), ("seek", 0, 2)],
    "after a write": [("write", b"abc"), ("truncate",), ("tell",), ("seek", 0), ("read",)],
    "after a line read ahead": [("readline",), ("truncate",), ("tell",), ("read",)],
    "twice": [("seek", 6), ("truncate", 4), ("truncate",), ("tell",)],
    "negative": [("seek", 4), ("truncate", -1), ("tell",), ("read",)],
    "not an integer": [("truncate", "3"), ("truncate", 2.0), ("tell",)],
    "too large": [("truncate", 2**64)],
    "closed": [("close",), ("truncate",), ("truncate", 1)],
}


@pytest.mark.parametrize("mode, buffering", OPENINGS)
@pytest.mark.parametrize("case", TRUNCATIONS)
def test_truncate_as_the_builtin(run, tmp_path, case, mode, buffering):
    content = LINES if "line" in case else DIGITS
    compare(run, tmp_path, content, mode, buffering, TRUNCATIONS[case])


def test_truncate_keeps_its_place_among_requests_in_flight(run, make_file):
    path = make_file(DIGITS)

    async def main():
        async with quorvelin.open(path, "r+b") as f:
            # Issued together: each takes the file as the ones before it left it.
            results = await asyncio.gather(
                f.write(b"abcdef"), f.truncate(), f.write(b"gh"), f.truncate(4), f.tell(),
                f.write(b"!"))
            return results, await f.size()

    results, size = run(main())
    with open(make_file(DIGITS), "r+b") as f:
        expected = [f.write(b"abcdef"), f.truncate(), f.write(b"gh"), f.truncate(4), f.tell(),
                    f.write(b"!")]
        f.flush()
        expected_size = os.fstat(f.fileno()).st_size
    assert (results, size) == (expected, expected_size)
    assert pathlib.Path(path).read_bytes() == b"abcd\0\0\0\0!"


# ------------------------------------------------------------------ reading

BUFFERED_READS = {
    "read None": [("read", None), ("tell",), ("read", None)],
    "read -1 from the middle": [("seek", 3), ("read", -1), ("tell",)],
    "read1 to the end": [("read1",), ("tell",), ("read1",), ("read1", -1)],
    "read1 sized": [("read1", 3), ("read1", 0), ("tell",), ("read1", 100)],
    "read1 after a line": [("readline",), ("read1", -1), ("tell",)],
    "read1 in the read-ahead": [("readline",), ("read1", 4), ("tell",), ("readline",)],
    "readinto1": [("readinto1", Buffer(4)), ("tell",), ("readinto1", Buffer(100)),
                  ("readinto1", Buffer(4))],
    "readinto1 after a line": [("readline",), ("readinto1", Buffer(100)), ("tell",)],
    "readinto1 of an empty buffer": [("readinto1", Buffer(0)), ("tell",)],
    "peek keeps the position": [("seek", 5), ("peek",), ("tell",), ("read", 3), ("peek", 0),
                                ("peek", 100), ("tell",)],
    "peek at the end": [("seek", 0, 2), ("peek",), ("tell",), ("seek", 99), ("peek", 1)],
    "peek between lines": [("readline",), ("peek",), ("tell",), ("readline",), ("peek", 1)],
    "peek then write": [("peek",), ("write", b"XY"), ("tell",), ("seek", 0), ("read",)],
    "isatty": [("isatty",), ("close",), ("isatty",)],
    "closed": [("close",), ("read1",), ("readinto1", Buffer(2)), ("peek",)],
}


@pytest.mark.parametrize("case, mode", [
    (case, mode) for case in BUFFERED_READS for mode in ("rb", "r+b")
    if mode == "r+b" or "write" not in case])
def test_buffered_reads_as_the_builtin(run, tmp_path, case, mode):
    compare(run, tmp_path, LINES, mode, -1, BUFFERED_READS[case])


UNBUFFERED_READS = {
    "readall": [("seek", 4), ("readall",), ("tell",), ("readall",)],
    "read None": [("read", None), ("tell",)],
    "read -1": [("read", 3), ("read", -1), ("read", -1)],
    "isatty": [("isatty",)],
}


@pytest.mark.parametrize("case", UNBUFFERED_READS)
def test_unbuffered_reads_as_the_builtin(run, tmp_path, case):
    compare(run, tmp_path, LINES, "rb", 0, UNBUFFERED_READS[case])


def test_peek_gives_at_least_a_byte_of_a_file_larger_than_its_block(run, make_file):
    data = os.urandom(300_000)
    path = make_file(data)

    async def main():
        async with quorvelin.open(path, "rb", buffering=4096) as f:
            await f.seek(4095)
            first = await f.peek()
            again = await f.peek(10)
            return first, again, await f.tell(), await f.read()

    first, again, position, rest = run(main())
    assert 1 <= len(first) <= 4096 and data[4095:].startswith(first)
    assert again == first and position == 4095 and rest == data[4095:]


# ------------------------------------------------------------------ writelines

WRITELINES = {
    "buffers of each kind": [("writelines", [b"ab", bytearray(b"cd"), memoryview(b"ef")]),
                             ("tell",)],
    "an iterator": [("writelines", Lines(b"x", b"y", b"z")), ("tell",)],
    "nothing": [("writelines", []), ("tell",)],
    "a str among them": [("writelines", [b"ab", "cd", b"ef"]), ("tell",)],
    "an integer among them": [("writelines", Lines(b"ab", 7)), ("tell",)],
    "after a line read ahead": [("readline",), ("writelines", [b"AB", b"C"]), ("tell",)],
    "closed": [("close",), ("writelines", [b"x"]), ("writelines", [])],
}


@pytest.mark.parametrize("case, mode, buffering", [
    (case, mode, buffering) for case in WRITELINES
    for mode, buffering in (("r+b", -1), ("r+b", 0), ("ab", -1), ("rb", 0))
    if "r" in mode or "read" not in case])
def test_writelines_as_the_builtin(run, tmp_path, case, mode, buffering):
    compare(run, tmp_path, LINES, mode, buffering, WRITELINES[case])


# ------------------------------------------------------------------ flush and sync

FLUSHES = {
    "after writes": [("write", b"abc"), ("flush",), ("tell",), ("write", b"d"), ("flush",)],
    "after a truncation": [("truncate", 2), ("flush",), ("tell",)],
    "nothing written": [("flush",), ("flush",), ("tell",)],
    "closed": [("close",), ("flush",)],
}


@pytest.mark.parametrize("mode, buffering", [("r+b", -1), ("r+b", 0), ("rb", -1)])
@pytest.mark.parametrize("case", FLUSHES)
def test_flush_as_the_builtin(run, tmp_path, case, mode, buffering):
    compare(run, tmp_path, DIGITS, mode, buffering, FLUSHES[case])


def test_flushed_writes_are_in_the_file(run, make_file):
    path = make_file()
    blocks = [bytes([i]) * 4096 for i in range(64)]

    async def main():
        async with quorvelin.open(path, "wb") as f:
            writes = [f.write_at((i + 1) * 4096, block) for i, block in enumerate(blocks)]
            writes.append(f.write(b"end"))
            await f.flush()
            done = all(write.done() for write in writes)
            fd = os.open(path, os.O_RDONLY)
            try:
                return done, os.pread(fd, 1 << 20, 0)
            finally:
                os.close(fd)

    done, seen = run(main())
    assert done
    assert seen == b"end".ljust(4096, b"\0") + b"".join(blocks)


@contextlib.contextmanager
def slow_file_system(tmp_path):
    backing, mount = tmp_path / "backing", tmp_path / "mount"
    backing.mkdir()
    mount.mkdir()
    (backing / "data.bin").write_bytes(DIGITS)
    try:
        fs = SlowFS(backing, mount)
    except MountUnavailable as e:
        pytest.skip(str(e))
    with fs:
        yield fs


async def until(condition):
    """Lets the loop run until condition() holds (a generous deadline)."""
    for _ in range(RUN_TIMEOUT * 1000):
        if condition():
            return
        await asyncio.sleep(0.001)
    raise AssertionError("the condition never held")


def test_flush_waits_for_a_held_write_and_syncs_nothing(run, tmp_path):
    with slow_file_system(tmp_path) as fs:
        path = fs.path("data.bin")

        async def main():
            f = await quorvelin.open(path, "r+b")
            fs.block("fsync")
            fs.block("write")
            write = f.write_at(2, b"ab")
            await until(lambda: fs.held("write") == 1)
            flushed = f.flush()
            for _ in range(20):
                await asyncio.sleep(0)
            waiting = not flushed.done()
            fs.release("write")
            await flushed
            result = write.done(), fs.held("fsync"), fs.backing_path("data.bin").read_bytes()
            fs.release("fsync")
            await f.close()
            return waiting, result

        waiting, (written, syncs, stored) = run(main())
        assert waiting
        assert (written, syncs, stored) == (True, 0, b"01ab456789")


@pytest.mark.parametrize("method", ["fsync", "fdatasync"])
@pytest.mark.parametrize("mode", ["r+b", "rb"])
def test_fsync_and_fdatasync_reach_the_device(run, tmp_path, method, mode):
    with slow_file_system(tmp_path) as fs:
        path = fs.path("data.bin")

        async def main():
            f = await quorvelin.open(path, mode)
            if "+" in mode:
                await f.write_at(0, b"XY")
            fs.block("fsync")
            synced = getattr(f, method)()
            await until(lambda: fs.held("fsync") == 1)
            held = not synced.done()
            fs.release("fsync")
            result = await synced
            await f.close()
            return held, result

        assert run(main()) == (True, None)
        assert fs.backing_path("data.bin").read_bytes()[:2] == (b"XY" if "+" in mode else b"01")


@pytest.mark.parametrize("method", ["fsync", "fdatasync", "flush"])
def test_syncing_a_closed_file_fails_cleanly(run, make_file, method):
    path = make_file(DIGITS)

    async def main():
        f = await quorvelin.open(path, "r+b")
        # Counted once the loop has its port, eventfd and ring, which its first
        # file makes and which stay while the loop lives.
        before = len(os.listdir("/proc/self/fd")) - 1
        await f.write(b"x")
        await getattr(f, method)()
        await f.close()
        with pytest.raises(ValueError, match="^File not open.$"):
            await getattr(f, method)()
        # A sync racing its file's close: done or refused, never a stray descriptor.
        g = await quorvelin.open(path, "r+b")
        racing = getattr(g, method)()
        await g.close()
        with contextlib.suppress(ValueError):
            await racing
        await until(lambda: len(os.listdir("/proc/self/fd")) == before)

    run(main())


def test_a_cancelled_write_is_still_waited_for(run, tmp_path):
    with slow_file_system(tmp_path) as fs:
        path = fs.path("data.bin")

        async def main():
            f = await quorvelin.open(path, "r+b")
            fs.block("write")
            write = f.write_at(0, b"late")
            await until(lambda: fs.held("write") == 1)
            write.cancel()
            flushed = f.flush()
            for _ in range(20):
                await asyncio.sleep(0)
            waiting = not flushed.done()
            fs.release("write")
            await flushed
            stored = fs.backing_path("data.bin").read_bytes()
            await f.close()
            return waiting, stored

        assert run(main()) == (True, b"late456789")


# ------------------------------------------------------------------ closing

def test_aclose_closes_for_aclosing(run, make_file):
    path = make_file(DIGITS)

    async def main():
        async with contextlib.aclosing(await quorvelin.open(path, "rb")) as f:
            data = await f.read(3)
        return data, f.closed, f.fileno()

    assert run(main()) == (b"012", True, -1)


DROP_SCRIPT = """
import asyncio, gc, sys
import quorvelin

async def main(path, how):
    if how == "builtin":
        f = open(path, "rb")
    elif how == "native grammar":
        f = quorvelin.AsyncFile(path)
    elif how == "text":
        f = await quorvelin.open(path, "r", encoding="utf-8")
    else:
        f = await quorvelin.open(path, "rb" if how == "closed" else "r+b")
    if how == "closed":
        await f.close()
    del f
    gc.collect()
    print("dropped", flush=True)

asyncio.run(main(sys.argv[1], sys.argv[2]))
"""


@pytest.mark.parametrize("how, shown", [
    ("open", "<quorvelin.AsyncFile name={path!r} mode='rb+' closed=False>"),
    ("native grammar", "<quorvelin.AsyncFile name={path!r} mode='rb' closed=False>"),
    # One warning for a text file and the binary file under it, as the builtin's.
    ("text", "<quorvelin.AsyncTextFile name={path!r} mode='r' encoding='utf-8' closed=False>"),
    ("builtin", "<_io.BufferedReader name={path!r}>"),
    ("closed", None),
])
def test_a_file_dropped_open_warns(way, make_file, how, shown):
    path = make_file(DIGITS)
    done = subprocess.run(
        [sys.executable, "-X", "dev", "-W", "error::ResourceWarning", "-c", DROP_SCRIPT, path, how],
        capture_output=True, text=True, timeout=RUN_TIMEOUT, env=dict(os.environ))
    assert (done.returncode, done.stdout) == (0, "dropped\n"), done.stderr
    if shown is None:
        assert done.stderr == ""
    else:
        # Turned into an error, the warning is printed as the destructor's.
        assert "Exception ignored in: <" in done.stderr
        assert f"ResourceWarning: unclosed file {shown.format(path=path)}\n" in done.stderr
        assert done.stderr.count("ResourceWarning: unclosed") == 1


def test_the_warning_names_the_file_as_its_source(run, make_file):
    path = make_file(DIGITS)

    async def main():
        f = await quorvelin.open(path, "rb")
        shown = repr(f)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            del f
        return shown, [(w.category, str(w.message), repr(w.source)) for w in caught]

    shown, caught = run(main())
    assert caught == [(ResourceWarning, f"unclosed file {shown}", shown)]


# ------------------------------------------------------------------ the file's loop

ELSEWHERE = "^quorvelin file used outside the event loop it was opened in$"

EVERY_METHOD = [
    ("read", 2), ("read",), ("read_at", 0, 4), ("read_at", 0), ("readinto", bytearray(2)),
    ("readinto1", bytearray(2)), ("read1", 2), ("readall",), ("peek",), ("readline",),
    ("readlines",), ("__anext__",), ("write", b"x"), ("write_at", 0, b"x"),
    ("writelines", [b"x"]), ("truncate",), ("truncate", 3), ("seek", 0), ("tell",),
    ("flush",), ("fsync",), ("fdatasync",), ("stat",), ("size",), ("close",), ("aclose",),
    ("__aenter__",), ("__aexit__", None, None, None),
]
TEXT_METHODS = [
    ("read", 2), ("read",), ("readline",), ("readlines",), ("__anext__",), ("write", "x"),
    ("writelines", ["x"]), ("truncate",), ("truncate", 3), ("seek", 0), ("tell",),
    ("flush",), ("fsync",), ("fdatasync",), ("stat",), ("size",), ("close",), ("aclose",),
    ("__aexit__", None, None, None),
]


def in_other_loop(kind, call):
    """call() awaited in a coroutine of a new `kind` loop on a new thread: its
    error, or its result."""
    outcome = {}

    async def inside():
        try:
            outcome["value"] = await call()
        except Exception as e:
            outcome["error"] = e

    def thread_main():
        with asyncio.Runner(loop_factory=LOOPS[kind]) as runner:
            runner.run(inside())

    thread = threading.Thread(target=thread_main)
    thread.start()
    thread.join()
    return outcome


def without_loop(call):
    """call() on a new thread that runs no loop, a coroutine it returns driven one step."""
    outcome = {}

    def thread_main():
        try:
            value = call()
            if inspect.iscoroutine(value):
                try:
                    value.send(None)
                finally:
                    value.close()
            outcome["value"] = value
        except Exception as e:
            outcome["error"] = e

    thread = threading.Thread(target=thread_main)
    thread.start()
    thread.join()
    return outcome


@pytest.mark.parametrize("form", ["binary", "text"])
@pytest.mark.parametrize("where", ["asyncio", "uvloop", "no loop"])
def test_every_method_refuses_another_loop_cached_or_not(run, make_file, where, form):
    path = make_file(LINES)

    async def main():
        if form == "text":
            f = await quorvelin.open(path, "r+", encoding="ascii")
        else:
            f = await quorvelin.open(path, "r+b")
            assert await f.read_at(0, 4) == b"line"
        # Cached pages and read-ahead (decoded text too): all that could answer
        # without a request, as could a text write into its buffer.
        first = await f.readline()
        refused = {}
        for name, *args in (TEXT_METHODS if form == "text" else EVERY_METHOD):
            call = (lambda name=name, args=args: getattr(f, name)(*args))
            if where == "no loop":
                outcome = await asyncio.to_thread(without_loop, call)
            else:
                outcome = await asyncio.to_thread(in_other_loop, where, call)
            refused[(name, *map(repr, args))] = outcome.get("error", outcome.get("value"))
        # Nothing moved: the file goes on where it was in its own loop.
        after = (first, await f.tell(), await f.readline(), f.closed)
        await f.close()
        return refused, after

    refused, after = run(main())
    for call, error in refused.items():
        assert isinstance(error, RuntimeError), call
        assert str(error) == ELSEWHERE.strip("^$"), call
    if form == "text":
        assert after == ("line one\n", 9, "line two\n", False)
    else:
        assert after == (b"line one\n", 9, b"line two\n", False)
    assert pathlib.Path(path).read_bytes() == LINES


def test_manners_answer_in_any_thread(run, make_file):
    path = make_file(DIGITS)

    def manners(f):
        return (f.name, f.mode, f.closed, f.fileno(), f.readable(), f.writable(),
                f.seekable(), f.isatty(), repr(f))

    async def main():
        async with quorvelin.open(path, "rb") as f:
            here = manners(f)
            elsewhere = await asyncio.to_thread(without_loop, lambda: manners(f))
            return here, elsewhere["value"]

    here, elsewhere = run(main())
    assert here == elsewhere


def test_a_file_of_a_finished_loop_refuses_the_next_one(loop_kind, way, make_file):
    path = make_file(DIGITS)

    async def opened():
        f = await quorvelin.open(path, "rb")
        await f.read_at(0)
        return f

    with asyncio.Runner(loop_factory=LOOPS[loop_kind]) as runner:
        f = runner.run(opened())

    async def later():
        with pytest.raises(RuntimeError, match=ELSEWHERE):
            f.read_at(0)
        with pytest.raises(RuntimeError, match=ELSEWHERE):
            f.close()

    with asyncio.Runner(loop_factory=LOOPS[loop_kind]) as runner:
        runner.run(later())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ResourceWarning)
        del f


# ------------------------------------------------------------------ cost

def test_without_read_ahead_a_transfer_is_one_native_call(run, make_file):
    path = make_file(LINES)

    async def main():
        async with quorvelin.open(path, "r+b") as f:
            native = f._native
            calls = []

            class Counting:
                def __getattr__(self, name):
                    method = getattr(native, name)

                    def counted(*args):
                        future = method(*args)
                        calls.append((name, future))
                        return future

                    return counted

            f._native = Counting()
            given = [f.read(4), f.read_at(0, 4), f.write(b"X"), f.write_at(0, b"Y"),
                     f.seek(0), f.tell(), f.readinto(bytearray(2))]
            await asyncio.gather(*given)
            f._native = native
            return [name for name, _ in calls], all(
                returned is made for returned, (_, made) in zip(given, calls))

    names, same_futures = run(main())
    assert names == ["read", "read_at", "write", "write_at", "seek", "tell", "readinto"]
    assert same_futures
