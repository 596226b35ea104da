"""quorvelin.open on files without offsets (FIFOs, pipes, sockets, terminals,
character devices) and the standard streams: served without holding the loop,
with the builtin's results and errors.

The stream road does not go through the native requests, so the tests here run
on each loop kind only (the ``loop`` axis in their names), not on each way.
"""

import asyncio
import contextlib
import errno
import gc
import io
import os
import socket
import subprocess
import sys
import textwrap
import threading

import aiofiles
import pytest
import uvloop

import quorvelin

from conftest import LOOPS, RUN_TIMEOUT

KINDS = ["fifo", "pipe", "socket"]
# A FIFO is opened by its path (a description of our own, served by the loop);
# a pipe's and a socket's descriptors are the caller's (served by threads).
BY_PATH = {"fifo"}


@pytest.fixture(params=sorted(LOOPS))
def loop(request):
    return request.param


@pytest.fixture
def run(loop):
    """``run(coro)``: the coroutine's result on a new loop of the parametrized kind."""

    def runner(coro, factory=None):
        with asyncio.Runner(loop_factory=factory or LOOPS[loop]) as r:
            return r.run(asyncio.wait_for(coro, RUN_TIMEOUT))

    return runner


@contextlib.contextmanager
def far_end(kind, tmp_path):
    """(what quorvelin.open takes, the other end's descriptor): what one end writes,
    the other reads. The other end is the only other one, so closing it is the end."""
    closers = []
    if kind == "fifo":
        target = str(tmp_path / "fifo")
        os.mkfifo(target)
        # Open for both, it waits for nobody; quorvelin.open then finds its peer.
        other = os.open(target, os.O_RDWR)
    elif kind == "pipe":
        target, other = os.pipe()
    else:
        ours, theirs = socket.socketpair()
        target, other = os.dup(ours.fileno()), os.dup(theirs.fileno())
        ours.close(), theirs.close()
    closers.append(other)
    try:
        yield target, other
    finally:
        for fd in closers:
            with contextlib.suppress(OSError):
                os.close(fd)


def reading_end(kind, tmp_path):
    """A far end whose other descriptor writes: for a pipe, ours reads."""
    return far_end(kind, tmp_path)


@contextlib.contextmanager
def writing_end(kind, tmp_path):
    """A far end whose other descriptor reads, and meets the end once ours closes."""
    if kind == "fifo":
        target = str(tmp_path / "fifo")
        os.mkfifo(target)
        other = os.open(target, os.O_RDONLY | os.O_NONBLOCK)
        os.set_blocking(other, True)
    elif kind == "pipe":
        other, target = os.pipe()
    else:
        ours, theirs = socket.socketpair()
        target, other = os.dup(ours.fileno()), os.dup(theirs.fileno())
        ours.close(), theirs.close()
    try:
        yield target, other
    finally:
        with contextlib.suppress(OSError):
            os.close(other)


def read_all_of(fd, chunk=65536, pause=None):
    """Everything ``fd`` gives up to its end, read in a thread (slowly if ``pause``)."""
    got = bytearray()
    done = threading.Event()

    def reader():
        while data := os.read(fd, chunk):
            got.extend(data)
            if pause is not None:
                pause.wait(0.001)
        done.set()

    threading.Thread(target=reader, daemon=True).start()
    return got, done


async def awaited(call):
    return await call()


async def ticking(ticks):
    while True:
        ticks[0] += 1
        await asyncio.sleep(0)


# ---------------------------------------------------------------- reading


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("mode", ["rb", "r"])
def test_lines_arrive_as_they_are_written(run, tmp_path, kind, mode):
    """A line is returned as soon as it has arrived (not when a block is full), and
    the end comes when the other end closes."""
    nl = b"\n" if "b" in mode else "\n"

    async def main():
        with reading_end(kind, tmp_path) as (target, other):
            async with quorvelin.open(target, mode) as f:
                os.write(other, b"first\nsec")
                first = await f.readline()
                second = asyncio.ensure_future(f.readline())
                await asyncio.sleep(0.01)
                assert not second.done()
                os.write(other, b"ond\nthird\nlast")
                os.close(other)
                lines = [first, await second] + [line async for line in f]
                return lines, await f.readline(), await f.read()

    lines, after_line, after_read = run(main())
    expected = [b"first\n", b"second\n", b"third\n", b"last"]
    assert lines == (expected if "b" in mode else [line.decode() for line in expected])
    assert after_line == after_read == nl[:0]


@pytest.mark.parametrize("kind", KINDS)
def test_reads_follow_the_builtins_buffered_reader(run, tmp_path, kind):
    """read(n) waits for n bytes or the end; read1(n) returns what has arrived;
    readinto fills; read() goes to the end; readlines with a hint stops early."""

    async def main():
        with reading_end(kind, tmp_path) as (target, other):
            async with quorvelin.open(target, "rb") as f:
                os.write(other, b"abc")
                first = await f.read1(100)
                waiting = asyncio.ensure_future(f.read(5))
                await asyncio.sleep(0.01)
                assert not waiting.done()
                os.write(other, b"defgh" + b"ij\nkl\nmn\n" + b"opq")
                buf = bytearray(4)
                results = [first, await waiting, await f.readinto(buf), bytes(buf),
                           await f.readlines(3), await f.read(0)]
                os.close(other)
                results += [await f.read(), await f.read1(), await f.readinto(buf)]
                return results

    assert run(main()) == [b"abc", b"defgh", 4, b"ij\nk", [b"l\n", b"mn\n"], b"", b"opq", b"", 0]


@pytest.mark.parametrize("mode", ["rb", "r"])
def test_lines_as_aiofiles_reads_them(run, tmp_path, mode):
    data = b"one\r\ntwo\n\nthree \xc3\xa9\rfour"

    async def lines(opener):
        with reading_end("pipe", tmp_path) as (target, other):
            os.write(other, data)
            os.close(other)
            async with opener(target, mode) as f:
                return [line async for line in f]

    assert run(lines(quorvelin.open)) == run(lines(aiofiles.open))


def test_reads_keep_their_call_order(run, tmp_path):
    async def main():
        with reading_end("pipe", tmp_path) as (target, other):
            async with quorvelin.open(target, "rb") as f:
                calls = [lambda: f.read(3), f.readline, lambda: f.read(2), lambda: f.read1(10)]
                # Tasks start in the order they were made.
                reads = [asyncio.ensure_future(awaited(call)) for call in calls]
                await asyncio.sleep(0.01)
                os.write(other, b"abcde\nfghij")
                return await asyncio.gather(*reads)

    assert run(main()) == [b"abc", b"de\n", b"fg", b"hij"]


@pytest.mark.parametrize("kind", KINDS)
def test_a_cancelled_read_loses_nothing(run, tmp_path, kind):
    async def main():
        with reading_end(kind, tmp_path) as (target, other):
            async with quorvelin.open(target, "rb") as f:
                os.write(other, b"par")
                waiting = asyncio.ensure_future(f.readline())
                await asyncio.sleep(0.01)
                waiting.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await waiting
                os.write(other, b"tial\nnext\n")
                return [await f.readline(), await f.readline()]

    assert run(main()) == [b"partial\n", b"next\n"]


@pytest.mark.parametrize("kind", KINDS)
def test_text_decodes_across_writes(run, tmp_path, kind):
    """A character split between two writes, and "\\r\\n" split between two reads."""
    data = "é€\r\nzwei\rdrei\n".encode()

    async def main():
        with reading_end(kind, tmp_path) as (target, other):
            async with quorvelin.open(target, encoding="utf-8") as f:
                lines = []
                for byte in data:
                    os.write(other, bytes([byte]))
                    await asyncio.sleep(0)
                os.close(other)
                async for line in f:
                    lines.append(line)
                return lines, f.newlines

    with open(os.devnull):  # the builtin, on the same bytes
        expected = io.TextIOWrapper(io.BytesIO(data), encoding="utf-8")
        expected_lines = expected.readlines()
    lines, newlines = run(main())
    assert lines == expected_lines == ["é€\n", "zwei\n", "drei\n"]
    assert newlines == expected.newlines


def test_unbuffered_reads_take_no_more_than_asked(run, tmp_path):
    """With buffering=0 a line is read byte by byte: what follows it stays in the
    pipe for whoever else reads it, as with the builtin's raw files."""

    async def main():
        with reading_end("pipe", tmp_path) as (target, other):
            async with quorvelin.open(target, "rb", buffering=0, closefd=False) as f:
                os.write(other, b"one\ntwo\nthree")
                line = await f.readline()
                some = await f.read(2)
                rest = os.read(target, 100)
            os.close(target)
            return line, some, rest

    assert run(main()) == (b"one\n", b"tw", b"o\nthree")


@pytest.mark.parametrize("kind", KINDS)
def test_the_loop_runs_while_a_read_waits(run, tmp_path, kind):
    async def main():
        ticks = [0]
        ticker = asyncio.ensure_future(ticking(ticks))
        with reading_end(kind, tmp_path) as (target, other):
            async with quorvelin.open(target, "rb") as f:
                waiting = asyncio.ensure_future(f.read(1))
                start = ticks[0]
                while ticks[0] < start + 100:
                    await asyncio.sleep(0)
                assert not waiting.done()
                os.write(other, b"x")
                result = await waiting
        ticker.cancel()
        return result

    assert run(main()) == b"x"


@pytest.mark.parametrize("reader_first", [True, False], ids=["reader first", "writer first"])
def test_a_fifo_open_waits_for_its_other_end_off_the_loop(run, tmp_path, reader_first):
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)

    async def main():
        ticks = [0]
        ticker = asyncio.ensure_future(ticking(ticks))
        mode, peer = ("rb", os.O_WRONLY) if reader_first else ("wb", os.O_RDONLY)
        opening = asyncio.ensure_future(quorvelin.open(fifo, mode))
        while ticks[0] < 100:
            await asyncio.sleep(0)
        assert not opening.done()
        other = await asyncio.to_thread(os.open, fifo, peer)
        async with await opening as f:
            if reader_first:
                os.write(other, b"hello\n")
                got = await f.readline()
            else:
                await f.write(b"hello\n")
                got = os.read(other, 100)
        os.close(other)
        ticker.cancel()
        return got

    assert run(main()) == b"hello\n"


def test_a_fifo_open_given_up_closes_its_late_descriptor(run, tmp_path):
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)

    def open_descriptors():
        return set(os.listdir("/proc/self/fd"))

    async def main():
        before = open_descriptors()
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(quorvelin.open(fifo, "rb"), 0.05)
        # The writer comes late: the open returns in its thread, to nobody.
        other = await asyncio.to_thread(os.open, fifo, os.O_WRONLY)
        os.close(other)
        for _ in range(1000):
            if open_descriptors() <= before:
                break
            await asyncio.sleep(0.01)
        return open_descriptors() - before

    assert run(main()) == set()


def test_a_program_waiting_in_a_fifos_open_can_exit(loop, tmp_path):
    """Nobody ever opens the other end: the thread waiting in open(2) must not keep
    the interpreter from exiting (the default executor's threads are joined at exit)."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    out = run_child(f"""
        import asyncio, quorvelin, uvloop

        async def main():
            try:
                await asyncio.wait_for(quorvelin.open({str(fifo)!r}, "rb"), 0.1)
            except TimeoutError:
                print("gave up")

        asyncio.run(main(), loop_factory={LOOP_FACTORIES[loop]})
    """)
    assert (out.returncode, out.stdout) == (0, b"gave up\n"), out.stderr


def test_a_terminal_by_path(run):
    """A pseudo-terminal: a character device the loop can watch."""
    master, slave = os.openpty()
    name = os.ttyname(slave)

    async def main():
        # Like the builtin's, a buffered file for both ("r+") needs positions.
        async with quorvelin.open(name, encoding="utf-8") as reading, \
                quorvelin.open(name, "w", encoding="utf-8") as writing:
            assert reading.isatty() and writing.isatty()
            os.write(master, b"typed\n")
            line = await reading.readline()
            await writing.write("shown\n")
            return line

    try:
        assert run(main()) == "typed\n"
        # What was written shows on the master (after the echo, in the terminal's
        # output translation).
        shown = b""
        while b"shown\r\n" not in shown:
            shown += os.read(master, 1000)
    finally:
        os.close(master), os.close(slave)


@pytest.mark.parametrize("device, expected", [("/dev/null", b""), ("/dev/zero", bytes(100_000))])
def test_character_devices(run, device, expected):
    async def main():
        async with quorvelin.open(device, "rb") as f:
            data = await f.read(len(expected))
        async with quorvelin.open(device, "wb") as f:
            written = await f.write(b"x" * 100_000)
        return data, written

    assert run(main()) == (expected, 100_000)
    with open(device, "rb") as f:
        assert f.read(len(expected)) == expected


# ---------------------------------------------------------------- writing


@pytest.mark.parametrize("kind", KINDS)
def test_large_writes_to_a_slow_reader_arrive_whole_and_in_order(run, tmp_path, kind):
    """Writes many times larger than the pipe, not awaited one by one: each is
    written in many partial writes, in call order, while the reader is slow."""
    chunks = [bytes([n]) * (n * 7_000 + 1) for n in range(1, 30)]

    async def main():
        with writing_end(kind, tmp_path) as (target, other):
            async with quorvelin.open(target, "wb") as f:
                got, done = read_all_of(other, chunk=16384, pause=threading.Event())
                writes = [f.write(chunk) for chunk in chunks]
                await f.write(memoryview(b"tail"))
                counts = await asyncio.gather(*writes)
            await asyncio.to_thread(done.wait, RUN_TIMEOUT)
            return counts, bytes(got)

    counts, got = run(main())
    assert counts == [len(chunk) for chunk in chunks]
    assert got == b"".join(chunks) + b"tail"


@pytest.mark.parametrize("kind", ["pipe", "socket"])
def test_close_writes_what_was_not_awaited(run, tmp_path, kind):
    async def main():
        with writing_end(kind, tmp_path) as (target, other):
            got, done = read_all_of(other)
            f = await quorvelin.open(target, "w", encoding="utf-8")
            for n in range(1000):
                f.buffer.write(f"line {n}\n".encode())
            await f.close()
            await asyncio.to_thread(done.wait, RUN_TIMEOUT)
            return bytes(got)

    assert run(main()).decode().splitlines() == [f"line {n}" for n in range(1000)]


@pytest.mark.parametrize("kind", ["fifo", "pipe"])
def test_a_write_with_no_reader_left_fails_as_the_builtins(run, tmp_path, kind):
    def builtin_error():
        r, w = os.pipe()
        os.close(r)
        with pytest.raises(OSError) as e:
            with open(w, "wb") as f:
                f.write(b"x")
                f.flush()
        return e.value

    async def main():
        if kind == "fifo":
            fifo = str(tmp_path / "fifo")
            os.mkfifo(fifo)
            reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
            f = await quorvelin.open(fifo, "wb")
        else:
            reader, w = os.pipe()
            f = await quorvelin.open(w, "wb")
        os.close(reader)
        with pytest.raises(OSError) as e:
            await f.write(b"x" * 200_000)
        await f.close()
        return e.value

    ours, theirs = run(main()), builtin_error()
    assert type(ours) is type(theirs) is BrokenPipeError
    assert ours.errno == theirs.errno == errno.EPIPE


def test_a_cancelled_write_is_still_written_in_its_place(run, tmp_path):
    async def main():
        with writing_end("pipe", tmp_path) as (target, other):
            got, done = read_all_of(other)
            async with quorvelin.open(target, "wb") as f:
                first = f.write(b"a" * 300_000)
                first.cancel()
                await f.write(b"b")
            await asyncio.to_thread(done.wait, RUN_TIMEOUT)
            return bytes(got)

    assert run(main()) == b"a" * 300_000 + b"b"


# ---------------------------------------------------------------- descriptors


@pytest.mark.parametrize("kind", ["pipe", "socket"])
def test_a_callers_descriptor_stays_blocking(run, tmp_path, kind):
    """A caller's description may be shared with other processes: its flags are left alone."""

    async def main():
        with reading_end(kind, tmp_path) as (target, other):
            async with quorvelin.open(target, "rb", closefd=False) as f:
                os.write(other, b"x\n")
                await f.readline()
                blocking = os.get_blocking(target)
            os.close(target)
            return blocking

    assert run(main()) is True


@pytest.mark.parametrize("closefd", [True, False])
def test_close_closes_the_descriptor_only_with_closefd(run, closefd):
    r, w = os.pipe()

    async def main():
        async with quorvelin.open(w, "wb", closefd=closefd) as f:
            await f.write(b"x")
        assert f.closed and f.fileno() == -1

    try:
        run(main())
        assert os.read(r, 10) == b"x"
        with contextlib.suppress(OSError):
            os.fstat(w)
            assert not closefd
            os.close(w)
            return
        assert closefd
    finally:
        os.close(r)


@pytest.mark.parametrize("kind", KINDS)
def test_close_fails_reads_still_waiting(run, tmp_path, kind):
    async def main():
        with reading_end(kind, tmp_path) as (target, other):
            f = await quorvelin.open(target, "rb")
            waiting = asyncio.ensure_future(f.read(10))
            await asyncio.sleep(0.01)
            await f.close()
            with pytest.raises(ValueError):
                await waiting
            with pytest.raises(ValueError):
                f.read(1)
            await f.close()

    run(main())


@pytest.mark.parametrize("mode", ["rb", "r", "wb"])
def test_a_fifo_closed_is_gone_when_close_returns(run, tmp_path, mode):
    """A program that closes its end and says so: the next peer to open must not
    find the old end still there (its data would be lost with it)."""
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)

    async def main():
        other = os.open(fifo, os.O_RDWR)
        f = await quorvelin.open(fifo, mode)
        os.close(other)
        await f.close()
        # Nobody reads a FIFO this process no longer holds: a writer is refused at once.
        with pytest.raises(OSError) as e:
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        return e.value.errno

    assert run(main()) == errno.ENXIO


@pytest.mark.parametrize("mode", ["xb", "x+b", "x"])
def test_an_exclusive_creation_over_a_fifo_fails_as_the_builtins_does(run, tmp_path, mode):
    """Nobody holds the FIFO's other end: an exclusive creation must not wait for one,
    and fails with the builtin's error."""
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    with pytest.raises(FileExistsError) as builtin:
        open(fifo, mode)

    async def main():
        with pytest.raises(FileExistsError) as ours:
            await asyncio.wait_for(quorvelin.open(fifo, mode), 60)
        return ours.value

    error = run(main())
    assert (error.errno, error.strerror, error.filename) == (
        builtin.value.errno, builtin.value.strerror, builtin.value.filename)


def test_a_descriptor_read_by_a_thread_is_closed_when_its_read_returns(run):
    """Closed while a thread is blocked reading it: the number stays taken until the
    read returns, so the read cannot land in a file opened meanwhile."""
    r, w = os.pipe()

    async def main():
        f = await quorvelin.open(r, "rb")
        waiting = asyncio.ensure_future(f.read(1))
        await asyncio.sleep(0.01)
        await f.close()
        still_open = os.fstat(r) is not None
        os.write(w, b"x")
        for _ in range(1000):
            try:
                os.fstat(r)
            except OSError:
                break
            await asyncio.sleep(0.01)
        else:
            raise AssertionError("the descriptor stayed open")
        with pytest.raises(ValueError):
            await waiting
        return still_open

    try:
        assert run(main())
    finally:
        os.close(w)


def test_an_unclosed_stream_warns_and_closes(run):
    r, w = os.pipe()

    async def main():
        f = await quorvelin.open(r, "rb")
        return id(f)

    try:
        with pytest.warns(ResourceWarning):
            run(main())
            gc.collect()
        with pytest.raises(OSError):
            os.fstat(r)
    finally:
        os.close(w)


def test_a_loop_without_a_reader_serves_streams_with_threads(run, tmp_path):
    """As asyncio's proactor loop: no add_reader or add_writer."""

    class NoReaderLoop(asyncio.SelectorEventLoop):
        def add_reader(self, *args):
            raise NotImplementedError

        def add_writer(self, *args):
            raise NotImplementedError

    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)

    async def main():
        other = os.open(fifo, os.O_RDWR)
        async with quorvelin.open(fifo, "rb") as f:
            os.write(other, b"one\ntwo\n")
            lines = [await f.readline(), await f.readline()]
            blocking = os.get_blocking(f.fileno())
        os.close(other)
        return lines, blocking

    assert run(main(), factory=NoReaderLoop) == ([b"one\n", b"two\n"], True)


def test_a_subprocess_stdout(run):
    code = "import sys\nfor n in range(5000):\n    print('line', n)\n"

    async def main():
        process = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE)
        try:
            async with quorvelin.open(process.stdout.fileno(), encoding="utf-8",
                                      closefd=False) as f:
                lines = await f.readlines()
        finally:
            process.stdout.close()
            await asyncio.to_thread(process.wait)
        return lines

    assert run(main()) == [f"line {n}\n" for n in range(5000)]


# ---------------------------------------------------------------- no offsets


def builtin_outcome(call):
    try:
        return call()
    except OSError as e:
        return type(e), e.errno, str(e)


async def our_outcome(call):
    try:
        return await call()
    except OSError as e:
        return type(e), e.errno, str(e)


OFFSET_CALLS = {
    "seek": lambda f: f.seek(0),
    "seek to the end": lambda f: f.seek(0, os.SEEK_END),
    "tell": lambda f: f.tell(),
    "truncate": lambda f: f.truncate(0),
}
MODES = ["rb", "wb", "rb unbuffered", "wb unbuffered", "r", "w"]


@pytest.mark.parametrize("name, mode", [
    (name, mode) for name in OFFSET_CALLS for mode in MODES
    if name != "truncate" or "w" in mode  # truncate needs a writable file
])
def test_offsets_are_refused_as_the_builtin_refuses_them(run, name, mode):
    call = OFFSET_CALLS[name]
    mode, buffering = mode.split()[0], 0 if "unbuffered" in mode else -1
    r, w = os.pipe()
    fd = r if "r" in mode else w

    async def main():
        async with quorvelin.open(os.dup(fd), mode, buffering=buffering) as f:
            assert f.seekable() is False
            return await our_outcome(lambda: call(f))

    try:
        with open(os.dup(fd), mode, buffering=buffering) as builtin:
            assert builtin.seekable() is False
            expected = builtin_outcome(lambda: call(builtin))
        assert run(main()) == expected
    finally:
        os.close(r), os.close(w)


@pytest.mark.parametrize("call", [lambda f: f.read_at(0, 1), lambda f: f.write_at(0, b"x")],
                         ids=["read_at", "write_at"])
def test_positional_transfers_are_refused(run, call):
    async def main():
        async with quorvelin.open("/dev/null", "r+b") as f:
            with pytest.raises(io.UnsupportedOperation):
                await call(f)

    run(main())


@pytest.mark.parametrize("mode", ["r+b", "w+", "a+b"])
@pytest.mark.parametrize("closefd", [True, False])
def test_reading_and_writing_a_stream_is_refused_as_the_builtin_refuses_it(run, mode, closefd):
    """The builtin's buffered file for both needs positions (a pipe has none); its
    raw file, without them, is served."""

    def outcome(opener, fd):
        descriptor_left = None
        try:
            opener(fd)
        except io.UnsupportedOperation as e:
            error = str(e)
        try:
            os.fstat(fd)
            descriptor_left = True
            os.close(fd)
        except OSError:
            descriptor_left = False
        return error, descriptor_left

    async def ours(fd):
        await quorvelin.open(fd, mode, closefd=closefd)

    r, w = os.pipe()
    try:
        theirs = outcome(lambda fd: open(fd, mode, closefd=closefd), os.dup(r))
        assert outcome(lambda fd: run(ours(fd)), os.dup(r)) == theirs
        assert theirs[1] is not closefd

        async def unbuffered():
            async with quorvelin.open(r, "r+b", buffering=0, closefd=False) as f:
                os.write(w, b"x")
                return await f.read(1)

        assert run(unbuffered()) == b"x"
    finally:
        os.close(r), os.close(w)


# ---------------------------------------------------------------- standard streams


def run_child(code, **kwargs):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          timeout=RUN_TIMEOUT, env=dict(os.environ), **kwargs)


LOOP_FACTORIES = {"asyncio": "asyncio.new_event_loop", "uvloop": "uvloop.new_event_loop"}


def test_standard_output_in_a_subprocess(loop):
    """Text and bytes on stdout and stderr, in call order with print() around them;
    close waits for the writes and leaves the descriptor open and blocking."""
    out = run_child(f"""
        import asyncio, os, quorvelin, uvloop

        async def main():
            print("printed first")
            await quorvelin.stdout.write("text é\\n")
            writes = [quorvelin.stdout_bytes.write(b"bytes %d\\n" % n) for n in range(3)]
            await quorvelin.stderr.write("to stderr\\n")
            await quorvelin.stderr_bytes.write(b"stderr bytes\\n")
            await quorvelin.stdout.close()
            await asyncio.gather(*writes)
            print("blocking", os.get_blocking(1), os.get_blocking(2))
            await quorvelin.stdout.write("still open\\n")
            await quorvelin.stdout.flush()

        asyncio.run(main(), loop_factory={LOOP_FACTORIES[loop]})
        print("printed last")
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.decode() == ("printed first\ntext é\nbytes 0\nbytes 1\nbytes 2\n"
                                   "blocking True True\nstill open\nprinted last\n")
    assert out.stderr.decode() == "to stderr\nstderr bytes\n"


def test_standard_input_waits_off_the_loop(loop):
    """stdin read by a thread: the loop ticks while no input comes; lines arrive
    as they are sent; the end of the input ends async for. Two loops one after
    the other use the same stream."""
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import asyncio, quorvelin, sys, uvloop

        async def first():
            ticks = 0
            line = asyncio.ensure_future(quorvelin.stdin.readline())
            while ticks < 100:
                ticks += 1
                await asyncio.sleep(0)
            assert not line.done()
            print("ticking", flush=True)
            return await line

        async def rest():
            return [line async for line in quorvelin.stdin_bytes]

        print("got", repr(asyncio.run(first(), loop_factory={LOOP_FACTORIES[loop]})), flush=True)
        print("rest", asyncio.run(rest(), loop_factory={LOOP_FACTORIES[loop]}), flush=True)
    """)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env=dict(os.environ))
    try:
        assert child.stdout.readline() == b"ticking\n"
        child.stdin.write(b"hello\r\n")
        child.stdin.flush()
        assert child.stdout.readline() == b"got 'hello\\n'\n"
        child.stdin.write(b"more\nlines")
        child.stdin.close()
        assert child.stdout.readline() == b"rest [b'more\\n', b'lines']\n"
        assert child.wait(RUN_TIMEOUT) == 0, child.stderr.read()
    finally:
        child.kill()
        child.wait()
        for pipe in (child.stdout, child.stderr):
            pipe.close()


def test_standard_streams_look_like_the_builtins():
    assert quorvelin.stdout.buffer is quorvelin.stdout_bytes
    assert quorvelin.stdin.buffer is quorvelin.stdin_bytes
    assert quorvelin.stderr.buffer is quorvelin.stderr_bytes
    assert [s.name for s in (quorvelin.stdin, quorvelin.stdout, quorvelin.stderr)] == \
        [s.name for s in (sys.__stdin__, sys.__stdout__, sys.__stderr__)]
    assert [s.fileno() for s in (quorvelin.stdin, quorvelin.stdout, quorvelin.stderr)] == [0, 1, 2]
    assert quorvelin.stdout.encoding == sys.__stdout__.encoding
    assert isinstance(quorvelin.stdout, quorvelin.AsyncTextFile)
    assert isinstance(quorvelin.stdout_bytes, quorvelin.AsyncFile)
    # aiofiles names the same six.
    for name in ("stdin", "stdout", "stderr", "stdin_bytes", "stdout_bytes", "stderr_bytes"):
        assert hasattr(aiofiles, name) and name in quorvelin.__all__


@pytest.mark.parametrize("kind", KINDS)
def test_peek_read1_readinto1_writelines_and_sync(run, tmp_path, kind):
    """The builtin buffered stream's extra methods: peek takes nothing, readinto1
    waits only for something, writelines joins, fsync is the system's refusal."""
    with reading_end(kind, tmp_path) as (target, other):
        os.write(other, b"abc\ndef")

        async def main():
            async with quorvelin.open(target, "r+b" if kind == "socket" else "rb",
                                      buffering=0 if kind == "socket" else -1) as f:
                peeked = await f.peek()
                head = await f.read(4)
                into = bytearray(16)
                count = await f.readinto1(into)
                return peeked, head, bytes(into[:count])

        peeked, head, rest = run(main())
        assert peeked.startswith(b"a") and b"abc\ndef".startswith(peeked)
        assert (head, rest) == (b"abc\n", b"def")

    (tmp_path / "w").mkdir()
    with writing_end(kind, tmp_path / "w") as (target, other):
        async def write():
            async with quorvelin.open(target, "wb") as f:
                await f.writelines([b"one ", bytearray(b"two "), memoryview(b"three")])
                with pytest.raises(OSError) as error:
                    await f.fsync()
                return error.value.errno

        with pytest.raises(OSError) as builtin:
            os.fsync(other)
        assert run(write()) == builtin.value.errno
        assert os.read(other, 100) == b"one two three"
