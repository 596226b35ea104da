"""Text files buffer their writes as the builtin's do, compared step by step with
the builtin's files on the same bytes: what is on disk after each call, line
buffering, write_through, positions, concurrent writers, failed writes and files
dropped unclosed."""

import asyncio
import contextlib
import errno
import gc
import io
import os
import pathlib
import sys
import textwrap
import time
import warnings

import pytest

import quorvelin
from conftest import RUN_TIMEOUT, mounted_tmpfs, run_python

OLD = "old content\nsecond old line\n"
# Above the default buffer of the text file (the binary file's 256 KiB block) and
# the builtin's (8 KiB of text, then the binary buffer): both send it at once.
LARGE = "large é" * 50_000


def on_disk(path):
    return pathlib.Path(path).read_bytes()


# ---------------------------------------------------------------- steps on disk

# Each script is a list of calls; the disk is read after each. The builtin's files
# and quorvelin's agree on every one of these calls (tell, which the builtin
# flushes and quorvelin need not, has a table of its own below).
SCRIPTS = {
    "write then flush": [("write", "première\n"), ("write", "deux"), ("flush",),
                         ("write", "trois"), ("close",)],
    "close writes out": [("write", "one\n"), ("writelines", ["a\n", "b", "c"]), ("close",)],
    "drop writes out": [("write", "one\n"), ("write", "two"), ("drop",)],
    "seek writes out": [("write", "0123456789"), ("seek", 0), ("write", "AB"), ("seek", 0, 2),
                        ("write", "end"), ("seek", 0, 1), ("write", "!"), ("close",)],
    "read writes out": [("seek", 0, 2), ("write", "written"), ("read", None), ("seek", 0),
                        ("readline",), ("write", "more"), ("readline",), ("close",)],
    "truncate writes out": [("write", "0123456789"), ("truncate",), ("write", "xy"),
                            ("truncate", 3), ("write", "z"), ("close",)],
    "large write goes at once": [("write", "small"), ("write", LARGE), ("write", "tail"),
                                 ("close",)],
}
READING_SCRIPTS = {"read writes out"}


def builtin_script(path, mode, kwargs, steps):
    held = [open(path, mode, **kwargs)]
    seen = []
    for name, *args in steps:
        if name == "drop":
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", ResourceWarning)
                held.clear()
                gc.collect()
            result = None
        else:
            result = getattr(held[0], name)(*args)
        seen.append((name, result, on_disk(path)))
    return seen


async def wait_closed(path, fd):
    """Until the dropped file's descriptor is gone: its last write has landed then."""
    deadline = time.monotonic() + RUN_TIMEOUT
    while True:
        try:
            if os.readlink(f"/proc/self/fd/{fd}") != str(path):
                return
        except FileNotFoundError:
            return
        assert time.monotonic() < deadline, "the dropped file never closed"
        await asyncio.sleep(0.001)


async def quorvelin_script(path, mode, kwargs, steps):
    held = [await quorvelin.open(path, mode, **kwargs)]
    seen = []
    for name, *args in steps:
        if name == "drop":
            fd = held[0].fileno()
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", ResourceWarning)
                held.clear()
                gc.collect()
            await wait_closed(path, fd)
            result = None
        else:
            result = await getattr(held[0], name)(*args)
        seen.append((name, result, on_disk(path)))
    return seen


# The builtin holds 8 KiB of text above any binary buffer and quorvelin
# `buffering` bytes: with a small buffering they agree on a write larger than both.
# CPython 3.12's TextIOWrapper reads past text it has not written out yet (3.13's
# writes it out first, as quorvelin does): there the read steps are not compared.
OLD_READS = pytest.mark.skipif(sys.version_info < (3, 13),
                               reason="3.12's builtin reads before writing out its text")
STEP_CASES = [
    pytest.param(script, mode, buffering, id=f"{script}-{mode}-{buffering}",
                 marks=[OLD_READS] if script in READING_SCRIPTS else [])
    for script in sorted(SCRIPTS)
    for mode in ("w", "w+", "r+", "a", "a+")
    for buffering in (-1, 1, 16)
    if (script not in READING_SCRIPTS or "+" in mode)
    and (buffering != 16 or script == "large write goes at once")
]


@pytest.mark.parametrize("encoding", ["utf-8", "utf-16"])
@pytest.mark.parametrize("script, mode, buffering", STEP_CASES)
def test_each_step_leaves_the_disk_as_the_builtin_does(run, tmp_path, script, mode, buffering,
                                                       encoding):
    kwargs = dict(encoding=encoding, buffering=buffering)
    paths = []
    for side in ("builtin", "quorvelin"):
        paths.append(tmp_path / side)
        paths[-1].write_text(OLD, encoding=encoding)
    expected = builtin_script(paths[0], mode, kwargs, SCRIPTS[script])
    assert run(quorvelin_script(paths[1], mode, kwargs, SCRIPTS[script])) == expected


# ---------------------------------------------------------------- a full buffer

def one_buffer_reference(path, limit, kwargs):
    """The builtin's own layers with a single buffer of ``limit`` bytes of encoded
    text: what quorvelin's ``buffering=limit`` means."""
    buffered = io.BufferedWriter(io.FileIO(path, "w"), buffer_size=limit)
    return io.TextIOWrapper(buffered, write_through=True, **kwargs)


def test_writes_go_out_once_the_default_buffer_is_full(run, tmp_path):
    expected_path, got_path = tmp_path / "expected", tmp_path / "got"
    reference = one_buffer_reference(expected_path, io.DEFAULT_BUFFER_SIZE,
                                     dict(encoding="utf-8"))
    lines = [f"line {number} é\n" for number in range(2000)]
    expected = [(reference.write(line), on_disk(expected_path)) for line in lines]
    reference.close()

    async def main():
        async with quorvelin.open(got_path, "w", encoding="utf-8") as f:
            return [(await f.write(line), on_disk(got_path)) for line in lines]

    assert run(main()) == expected
    assert on_disk(got_path) == on_disk(expected_path)


PIECES = ["ab", "cdefg", "", "h", "éèê", "0123456789abcdef", "z", "\n", "line\nline\n",
          "☃" * 3, "x" * 40, "y"]


@pytest.mark.skipif(sys.version_info < (3, 13),
                    reason="the builtin's BufferedWriter keeps a write of its size before 3.13")
@pytest.mark.parametrize("limit", [2, 7, 16, 64, 4096])
@pytest.mark.parametrize("kwargs", [
    dict(encoding="utf-8"), dict(encoding="utf-16"), dict(encoding="utf-16-le"),
    dict(encoding="utf-8", newline="\r\n"),
], ids=["utf-8", "utf-16", "utf-16-le", "crlf"])
def test_a_full_buffer_goes_out_as_from_a_buffered_writer(run, tmp_path, limit, kwargs):
    expected_path, got_path = tmp_path / "expected", tmp_path / "got"
    reference = one_buffer_reference(expected_path, limit, kwargs)
    expected = []
    for piece in PIECES:
        expected.append((reference.write(piece), on_disk(expected_path)))
    reference.close()

    async def main():
        seen = []
        async with quorvelin.open(got_path, "w", buffering=limit, **kwargs) as f:
            for piece in PIECES:
                seen.append((await f.write(piece), on_disk(got_path)))
        return seen

    assert run(main()) == expected
    assert on_disk(got_path) == on_disk(expected_path)


# ---------------------------------------------------------------- line buffering, write_through

LINES = ["no end", " still none", "ends\n", "cr\r", "mid\nline", "", "crlf\r\n", "tail",
         ["list\n", "of", " lines"], ["more"], "é\n"]


def builtin_sending(path, how, kwargs):
    if how == "line_buffering":
        return open(path, "w", buffering=1, **kwargs)
    if how == "reconfigured line_buffering":
        f = open(path, "w", **kwargs)
        f.reconfigure(line_buffering=True)
        return f
    # Every write straight to the file: no binary buffer under the text.
    return io.TextIOWrapper(io.FileIO(path, "w"), write_through=True, **kwargs)


async def quorvelin_sending(path, how, kwargs):
    if how == "line_buffering":
        return await quorvelin.open(path, "w", buffering=1, **kwargs)
    f = await quorvelin.open(path, "w", **kwargs)
    if how == "reconfigured line_buffering":
        await f.reconfigure(line_buffering=True)
    else:
        await f.reconfigure(write_through=True)
    return f


def write_call(piece):
    return ("writelines", piece) if isinstance(piece, list) else ("write", piece)


@pytest.mark.parametrize("newline", [None, "", "\n", "\r", "\r\n"])
@pytest.mark.parametrize("how", ["line_buffering", "reconfigured line_buffering",
                                 "write_through"])
def test_line_buffering_and_write_through_send_as_the_builtin(run, tmp_path, how, newline):
    kwargs = dict(encoding="utf-8", newline=newline)
    expected_path, got_path = tmp_path / "expected", tmp_path / "got"
    expected = []
    with builtin_sending(expected_path, how, kwargs) as f:
        expected.append((f.line_buffering, f.write_through))
        for piece in LINES:
            name, arg = write_call(piece)
            expected.append((getattr(f, name)(arg), on_disk(expected_path)))

    async def main():
        async with await quorvelin_sending(got_path, how, kwargs) as f:
            seen = [(f.line_buffering, f.write_through)]
            for piece in LINES:
                name, arg = write_call(piece)
                seen.append((await getattr(f, name)(arg), on_disk(got_path)))
        return seen

    assert run(main()) == expected
    assert on_disk(got_path) == on_disk(expected_path)


# ---------------------------------------------------------------- positions

POSITION_SCRIPTS = [
    [("write", "hello world"), ("tell",), ("write", "é"), ("tell",), ("seek", 0), ("tell",)],
    [("read", 3), ("tell",), ("truncate",), ("tell",), ("read", 4), ("tell",), ("write", "X"),
     ("tell",)],
    [("write", "ab"), ("truncate",), ("tell",), ("write", "cd"), ("truncate", 1), ("tell",),
     ("write", "e"), ("tell",), ("truncate", None), ("seek", 0), ("read",)],
    [("seek", 0, 2), ("write", "more"), ("truncate", 5), ("tell",), ("truncate",), ("tell",),
     ("seek", 0), ("read", None)],
    [("readline",), ("write", "w"), ("tell",), ("seek", 0), ("readline",),
     ("tell",), ("readline", 3)],
]


@pytest.mark.parametrize("mode", ["r+", "w+", "a+"])
@pytest.mark.parametrize("steps", POSITION_SCRIPTS, ids=range(len(POSITION_SCRIPTS)))
def test_positions_and_truncation_match_the_builtin(run, tmp_path, steps, mode):
    if mode == "a+" and ("truncate", 1) in steps:
        pytest.xfail("the native file's position after an append is at least where it "
                     "was, the system's is the end of the append")
    paths = []
    for side in ("builtin", "quorvelin"):
        paths.append(tmp_path / side)
        paths[-1].write_text(OLD, encoding="utf-8")
    with open(paths[0], mode, encoding="utf-8") as f:
        expected = [getattr(f, name)(*args) for name, *args in steps]

    async def main():
        async with quorvelin.open(paths[1], mode, encoding="utf-8") as f:
            return [await getattr(f, name)(*args) for name, *args in steps]

    assert run(main()) == expected
    assert on_disk(paths[1]) == on_disk(paths[0])


def test_tell_counts_the_buffer_without_writing_it(run, tmp_path):
    path = tmp_path / "text"
    with open(tmp_path / "builtin", "w", encoding="utf-8") as f:
        expected = [f.write("ünïcode"), f.tell(), f.write("\n"), f.tell()]

    async def main():
        async with quorvelin.open(path, "w", encoding="utf-8") as f:
            told = [await f.write("ünïcode"), await f.tell(), await f.write("\n"),
                    await f.tell()]
            return told, on_disk(path)

    assert run(main()) == (expected, b"")


# ---------------------------------------------------------------- the file's manners

MANNERS = ["readable", "writable", "seekable", "closed", "encoding", "errors", "newlines",
           "line_buffering", "write_through", "buffer.mode", "name", "mode"]


def manners_of(f):
    seen = {}
    for name in MANNERS:
        try:
            value = f
            for part in name.split("."):
                value = getattr(value, part)
            seen[name] = value() if callable(value) else value
        except Exception as e:
            seen[name] = (type(e), str(e))
    return seen


@pytest.mark.parametrize("buffering", [-1, 1])
@pytest.mark.parametrize("mode", ["r", "w", "a", "x", "r+", "w+", "a+"])
def test_manners_open_and_closed_match_the_builtin(run, tmp_path, mode, buffering):
    paths = []
    for side in ("builtin", "quorvelin"):
        (tmp_path / side).mkdir()
        paths.append(str(tmp_path / side / "text"))
        if mode != "x":
            pathlib.Path(paths[-1]).write_bytes(b"one\r\ntwo\n")
    kwargs = dict(encoding="latin-1", errors="replace", buffering=buffering)
    f = open(paths[0], mode, **kwargs)
    expected = [manners_of(f)]
    if f.readable():
        f.read()
        expected.append(manners_of(f))
    f.close()
    expected.append(manners_of(f))

    async def main():
        f = await quorvelin.open(paths[1], mode, **kwargs)
        seen = [manners_of(f)]
        if f.readable():
            await f.read()
            seen.append(manners_of(f))
        await f.close()
        seen.append(manners_of(f))
        return seen

    got = run(main())
    for states in (expected, got):
        for state in states:
            state["name"] = os.path.basename(state["name"])
    assert got == expected


@pytest.mark.parametrize("call", [
    ("write", "x"), ("write", b"x"), ("writelines", []), ("writelines", ["x"]), ("flush",),
    ("read",), ("readline",), ("tell",), ("seek", 0), ("seek", -1), ("truncate",),
    ("reconfigure",), ("close",),
])
def test_calls_on_a_closed_file_fail_as_the_builtins(run, tmp_path, call):
    name, *args = call
    f = open(tmp_path / "builtin", "w+", encoding="utf-8")
    f.close()
    try:
        expected = getattr(f, name)(*args)
    except Exception as e:
        expected = (type(e), str(e))

    async def main():
        f = await quorvelin.open(tmp_path / "quorvelin", "w+", encoding="utf-8")
        await f.write("buffered")
        await f.close()
        try:
            return await getattr(f, name)(*args)
        except Exception as e:
            return (type(e), str(e))

    assert run(main()) == expected
    assert on_disk(tmp_path / "quorvelin") == b"buffered"


def test_aclose_writes_out_and_closes(run, tmp_path):
    path = tmp_path / "text"

    async def main():
        async with contextlib.aclosing(await quorvelin.open(path, "w", encoding="utf-8")) as f:
            await f.write("through aclosing")
        assert f.closed
        await f.aclose()

    run(main())
    assert path.read_text() == "through aclosing"


# ---------------------------------------------------------------- concurrent writers

TASKS, RECORDS = 12, 60


def record(task, number):
    # Lengths from none to past the small buffers, some characters of two bytes.
    return f"{task}:{number}:" + "é" * ((task * 7 + number * 13) % 90) + "\n"


async def write_records(f, task, settle):
    """``settle`` awaits what a write returned (the builtin's write returns its count)."""
    for number in range(RECORDS):
        text = record(task, number)
        if number % 5 == 4:
            await settle(f.writelines([text[:3], text[3:]]))
        else:
            await settle(f.write(text))
        if number % 7 == 0:
            await asyncio.sleep(0)


async def flush_now_and_then(f, rounds):
    for _ in range(rounds):
        await f.flush()
        await asyncio.sleep(0)


async def returned(value):
    return value


async def awaited(call):
    return await call


@pytest.mark.parametrize("setting", ["default", "buffering=64", "line_buffering",
                                     "write_through"])
def test_concurrent_writers_keep_every_record_whole(run, tmp_path, setting):
    kwargs = dict(encoding="utf-8")
    if setting == "buffering=64":
        kwargs["buffering"] = 64
    elif setting == "line_buffering":
        kwargs["buffering"] = 1

    async def builtin_main():
        with open(tmp_path / "builtin", "w", **kwargs) as f:
            await asyncio.gather(*(write_records(f, task, returned) for task in range(TASKS)))

    async def main():
        async with quorvelin.open(tmp_path / "quorvelin", "w", **kwargs) as f:
            if setting == "write_through":
                await f.reconfigure(write_through=True)
            await asyncio.gather(flush_now_and_then(f, 20),
                                 *(write_records(f, task, awaited) for task in range(TASKS)))

    asyncio.run(builtin_main())
    run(main())
    expected = (tmp_path / "builtin").read_text(encoding="utf-8").splitlines()
    got = (tmp_path / "quorvelin").read_text(encoding="utf-8").splitlines()
    assert sorted(got) == sorted(expected)
    for task in range(TASKS):
        mine = [line for line in got if line.startswith(f"{task}:")]
        assert mine == [record(task, number)[:-1] for number in range(RECORDS)]


# ---------------------------------------------------------------- failed writes

@contextlib.contextmanager
def nearly_full_tmpfs(tmp_path, room):
    """A tmpfs with about ``room`` bytes left."""
    with mounted_tmpfs(tmp_path / "small", "64k") as mount:
        filler = mount / "filler"
        with open(filler, "wb") as f:
            with contextlib.suppress(OSError):
                f.write(b"\0" * (1 << 20))
        os.truncate(filler, os.path.getsize(filler) - room)
        yield mount


def outcome(call):
    try:
        return call()
    except OSError as e:
        return (type(e), e.errno)


async def async_outcome(call):
    try:
        return await call()
    except OSError as e:
        return (type(e), e.errno)


@pytest.mark.parametrize("ending", ["flush", "close"])
def test_a_failed_buffer_write_raises_from_flush_or_close_as_the_builtins(
        run, tmp_path, ending):
    text = "does not fit " * 500
    with nearly_full_tmpfs(tmp_path, 4096) as mount:
        f = open(mount / "builtin", "w", encoding="utf-8")
        expected = [f.write(text), outcome(getattr(f, ending))]
        with contextlib.suppress(OSError):
            f.close()
        expected.append(f.closed)
        os.unlink(mount / "builtin")

        async def main():
            f = await quorvelin.open(mount / "quorvelin", "w", encoding="utf-8")
            try:
                seen = [await f.write(text), await async_outcome(getattr(f, ending))]
            finally:
                with contextlib.suppress(OSError):
                    await f.close()
            seen.append(f.closed)
            return seen

        assert run(main()) == expected


def test_a_write_that_sends_the_buffer_raises_its_failure(run, make_file, hooks):
    path = make_file()

    async def main():
        async with quorvelin.open(path, "w", buffering=8, encoding="utf-8") as f:
            await f.write("1234")
            with hooks.fail(path, error="ENOSPC", kind="write"):
                with pytest.raises(OSError) as failed:
                    await f.write("56789")
            assert failed.value.errno == errno.ENOSPC
            # Raised once: what follows goes on, where the failed text would have gone.
            await f.write("ok")
        return on_disk(path)

    assert run(main()) == b"56789ok"


def test_a_failure_its_writer_stopped_waiting_for_raises_from_the_next_flush(
        run, make_file, hooks):
    path = make_file()

    async def main():
        f = await quorvelin.open(path, "w", buffering=8, encoding="utf-8")
        with hooks.fail(path, error="EIO", kind="write"):
            writer = asyncio.create_task(f.write("past the buffer"))
            await asyncio.sleep(0)
            writer.cancel()
            with pytest.raises(asyncio.CancelledError):
                await writer
            with pytest.raises(OSError) as failed:
                await f.flush()
        assert failed.value.errno == errno.EIO
        await f.flush()
        await f.close()

    run(main())


def test_a_writer_that_stops_waiting_still_lands_its_text(run, make_file, hooks):
    path = make_file()

    async def main():
        f = await quorvelin.open(path, "w", buffering=8, encoding="utf-8")
        with hooks.stall(path, kind="write"):
            writer = asyncio.create_task(f.write("past the buffer"))
            await asyncio.sleep(0)
            writer.cancel()
            with pytest.raises(asyncio.CancelledError):
                await writer
            hooks.release_all()
            await f.write("!")
        await f.close()

    run(main())
    assert on_disk(path) == b"past the buffer!"


# ---------------------------------------------------------------- dropped unclosed

def resource_warnings(drop):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        drop()
    return [str(w.message).split(" ")[:2] + [w.category] for w in seen]


@pytest.mark.parametrize("how", ["del", "cycle"])
def test_a_dropped_file_warns_once_and_keeps_its_text(run, tmp_path, how):
    def drop(held):
        def run_drop():
            file = held.pop()
            if how == "cycle":
                box = [file]
                box.append(box)
                del box
            del file
            gc.collect()
        return run_drop

    held = [open(tmp_path / "builtin", "w", encoding="utf-8")]
    held[0].write("kept\n")
    # The builtin's text can be lost in a cycle (its binary buffer may be closed
    # first); quorvelin's is kept either way.
    expected = resource_warnings(drop(held)), b"kept\n"

    async def main():
        path = tmp_path / "quorvelin"
        held = [await quorvelin.open(path, "w", encoding="utf-8")]
        await held[0].write("kept\n")
        fd = held[0].fileno()
        warned = resource_warnings(drop(held))
        await wait_closed(path, fd)
        return warned, on_disk(path)

    assert expected[0] == [["unclosed", "file", ResourceWarning]]
    assert run(main()) == expected


DROP_SCRIPT = """
import asyncio, gc, sys, threading
import quorvelin

path, how, side = sys.argv[1:]
kept = []


async def opened():
    if side == "builtin":
        return open(path, "w", encoding="utf-8")
    return await quorvelin.open(path, "w", encoding="utf-8")


async def write(f, text):
    result = f.write(text)
    if side != "builtin":
        await result


async def main():
    f = await opened()
    await write(f, "first line\\n")
    await write(f, "second, no end")
    if how == "in the loop":
        del f
    elif how == "in a cycle":
        box = [f, f]
        box.append(box)
        del f, box
        gc.collect()
        await asyncio.sleep(0)
    elif how == "left to the exit":
        kept.append(f)
    else:
        return f


f = asyncio.run(main())
if how == "on another thread":
    kept.append(f)
    del f
    thread = threading.Thread(target=kept.clear)
    thread.start()
    thread.join()
elif how == "after the loop closed":
    del f
"""


@pytest.mark.parametrize("how", ["in the loop", "in a cycle", "left to the exit",
                                 "after the loop closed", "on another thread"])
def test_a_file_dropped_in_a_process_keeps_its_text(way, tmp_path, how):
    kept = {}
    for side in ("builtin", "quorvelin"):
        path = tmp_path / side
        code = f"import sys; sys.argv = ['-', {str(path)!r}, {how!r}, {side!r}]\n"
        done = run_python(code + textwrap.dedent(DROP_SCRIPT))
        assert done.returncode == 0, done.stderr
        assert "Traceback" not in done.stderr and "Exception" not in done.stderr, done.stderr
        kept[side] = path.read_text()
    whole = "first line\nsecond, no end"
    assert kept["quorvelin"] == whole
    # The builtin's text file in a cycle may find its binary buffer closed first.
    assert kept["builtin"] in (("", whole) if how == "in a cycle" else (whole,))
