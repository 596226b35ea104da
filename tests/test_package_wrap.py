"""quorvelin.wrap against the file object it wraps, used directly; a pipe's reads."""

import asyncio
import inspect
import io
import os
import threading

import anyio
import pytest

import quorvelin
from conftest import LOOPS, RUN_TIMEOUT


@pytest.fixture
def on_loop(loop_kind):
    """``on_loop(coro)``: runs it on a new loop of the parametrized kind (a wrapped
    file reaches no native file, so there is no ``way``)."""

    def runner(coro):
        with asyncio.Runner(loop_factory=LOOPS[loop_kind]) as r:
            return r.run(asyncio.wait_for(coro, RUN_TIMEOUT))

    return runner


def test_every_call_of_anyios_wrapped_file_is_there():
    theirs = {name for name in dir(anyio.AsyncFile) if not name.startswith("_")}
    # The capacity limiter is anyio's own; the executor here is the loop's.
    assert theirs - {"limiter"} <= set(dir(quorvelin.WrappedFile))


def test_every_public_name_is_documented():
    for name in dir(quorvelin.WrappedFile):
        if not name.startswith("_"):
            assert inspect.getdoc(getattr(quorvelin.WrappedFile, name)), name
    assert inspect.getdoc(quorvelin.WrappedFile) and inspect.getdoc(quorvelin.wrap)


# ---------------------------------------------------------------- twins

TEXT = "one\ntwo\r\nthr\u00e9e\nlast"


def twins(kind, tmp_path):
    """Two file objects of one kind holding the same data: one used directly, one wrapped."""
    made = []
    for side in ("direct", "wrapped"):
        path = tmp_path / f"{side}.data"
        path.write_bytes(TEXT.encode())
        made.append({
            "buffered": lambda: open(path, "r+b"),
            "raw": lambda: open(path, "r+b", buffering=0),
            "text": lambda: open(path, "r+", encoding="utf-8", newline=""),
            "text-translated": lambda: open(path, "r+", encoding="utf-8"),
            "bytesio": lambda: io.BytesIO(TEXT.encode()),
            "stringio": lambda: io.StringIO(TEXT, newline=None),
        }[kind]())
    return made


BINARY_SCRIPT = [
    ("readline",), ("read1", 3), ("readinto", 4), ("readinto1", 2), ("peek", 1), ("tell",),
    ("readline", 2), ("readlines",), ("read",), ("seek", 0), ("readlines", 5), ("seek", -3, 2),
    ("read", 2), ("lines",), ("seek", 4), ("write", b"NEW"), ("writelines", [b"a", b"\nb"]),
    ("flush",), ("tell",), ("truncate", 6), ("truncate",), ("seek", 0), ("read", -1),
    ("seek", -1), ("write", "text"), ("seek", 0, 7), ("read", None), ("close",), ("close",),
    ("read",), ("tell",),
]

TEXT_SCRIPT = [
    ("readline",), ("read", 3), ("tell",), ("readline", 2), ("readlines",), ("read",),
    ("seek", 0), ("readlines", 5), ("seek", 0), ("lines",), ("seek", 0, 2), ("write", "NEW\n"),
    ("writelines", ["a", "\nb"]), ("flush",), ("seek", 0), ("read",), ("truncate", 3),
    ("seek", 0), ("read", None), ("write", b"bytes"), ("read1", 1), ("seek", 1, 1),
    ("close",), ("readline",),
]

KINDS = {
    "buffered": BINARY_SCRIPT, "raw": BINARY_SCRIPT, "bytesio": BINARY_SCRIPT,
    "text": TEXT_SCRIPT, "text-translated": TEXT_SCRIPT, "stringio": TEXT_SCRIPT,
}


def outcome(value):
    if isinstance(value, BaseException):
        return (type(value), str(value))
    return value


def play_direct(file, script):
    results = []
    for name, *args in script:
        try:
            if name == "lines":
                results.append(list(file))
            elif name.startswith("readinto"):
                buffer = bytearray(args[0])
                results.append((getattr(file, name)(buffer), bytes(buffer)))
            else:
                results.append(getattr(file, name)(*args))
        except Exception as error:
            results.append(outcome(error))
    return results


async def play_wrapped(file, script):
    results = []
    for name, *args in script:
        try:
            if name == "lines":
                results.append([line async for line in file])
            elif name.startswith("readinto"):
                buffer = bytearray(args[0])
                results.append((await getattr(file, name)(buffer), bytes(buffer)))
            else:
                results.append(await getattr(file, name)(*args))
        except Exception as error:
            results.append(outcome(error))
    return results


@pytest.mark.parametrize("kind", KINDS)
def test_wrapped_calls_give_what_the_file_gives(on_loop, tmp_path, kind):
    direct, wrapped = twins(kind, tmp_path)
    expected = play_direct(direct, KINDS[kind])
    assert on_loop(play_wrapped(quorvelin.wrap(wrapped), KINDS[kind])) == expected
    if "text" in kind or kind in ("buffered", "raw"):
        assert (tmp_path / "wrapped.data").read_bytes() == (tmp_path / "direct.data").read_bytes()


@pytest.mark.parametrize("kind", KINDS)
def test_attributes_are_the_files_own(on_loop, tmp_path, kind):
    _, file = twins(kind, tmp_path)
    wrapped = quorvelin.wrap(file)
    assert wrapped.wrapped is file
    for name in ("name", "mode", "encoding", "newlines", "raw", "buffer"):
        assert outcome(_attribute(wrapped, name)) == outcome(_attribute(file, name))
    assert wrapped.readable() and wrapped.writable() and wrapped.seekable()
    assert wrapped.isatty() is False and not wrapped.closed

    async def close_in_block():
        with pytest.raises(KeyError):
            async with wrapped as entered:
                assert entered is wrapped
                raise KeyError
        assert file.closed
        await wrapped.aclose()
        await wrapped.close()

    on_loop(close_in_block())
    assert wrapped.closed and file.closed


def _attribute(obj, name):
    try:
        return getattr(obj, name)
    except Exception as error:
        return error


# ---------------------------------------------------------------- a pipe


@pytest.fixture
def pipe():
    read_fd, write_fd = os.pipe()
    reader, writer = os.fdopen(read_fd, "rb"), os.fdopen(write_fd, "wb", buffering=0)
    yield reader, writer
    reader.close()
    writer.close()


def test_a_pipe_read_waits_in_a_worker(on_loop, pipe):
    reader, writer = pipe
    # Only if the loop were stuck in the read: ends it, and the test sees the late data.
    rescue = threading.Timer(RUN_TIMEOUT / 2, writer.write, (b"late!",))
    rescue.start()

    async def main():
        wrapped = quorvelin.wrap(reader)
        waiting = asyncio.ensure_future(wrapped.read(5))
        for _ in range(50):
            await asyncio.sleep(0)
        assert not waiting.done()
        writer.write(b"hello")
        return await waiting

    try:
        assert on_loop(main()) == b"hello"
    finally:
        rescue.cancel()


def test_lines_of_a_pipe_until_its_writer_closes(on_loop, pipe):
    reader, writer = pipe
    lines = [b"first\n", b"second\n", b"no end"]

    def feed():
        for line in lines:
            writer.write(line)
        writer.close()

    async def main():
        wrapped = quorvelin.wrap(reader)
        feeding = threading.Thread(target=feed)
        feeding.start()
        got = [line async for line in wrapped]
        feeding.join()
        assert await wrapped.read() == b""
        return got

    assert on_loop(main()) == lines


def test_a_pipe_refuses_seeking_as_it_does(on_loop, pipe):
    reader, writer = pipe

    async def main():
        wrapped, out = quorvelin.wrap(reader), quorvelin.wrap(writer)
        assert await out.write(b"abc") == 3
        await out.writelines([b"d", b"e"])
        with pytest.raises(OSError) as caught:
            await wrapped.seek(1)
        assert await wrapped.read(5) == b"abcde"
        with pytest.raises(io.UnsupportedOperation):
            await out.read()
        return caught.value

    refused = on_loop(main())
    with pytest.raises(OSError) as direct:
        reader.seek(1)
    assert (type(refused), refused.errno) == (type(direct.value), direct.value.errno)
