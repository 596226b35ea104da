"""quorvelin.tempfile against the builtin tempfile (and aiofiles' surface): names,
modes, deletion, directories, spooling, errors, and nothing made or removed on the
loop's thread."""

import asyncio
import concurrent.futures
import errno
import gc
import inspect
import os
import stat
import subprocess
import sys
import tempfile
import textwrap
import threading
import warnings

import aiofiles.tempfile.temptypes
import pytest

import quorvelin
from quorvelin import tempfile as qt
from conftest import LOOPS, RUN_TIMEOUT
from slow_fs import MountUnavailable, SlowFS


@pytest.fixture
def on_loop(loop_kind):
    """``on_loop(coro)`` on a new loop of each kind, for what opens no native file."""

    def runner(coro):
        with asyncio.Runner(loop_factory=LOOPS[loop_kind]) as r:
            return r.run(asyncio.wait_for(coro, RUN_TIMEOUT))

    return runner


def descriptors():
    return len(os.listdir("/proc/self/fd"))


async def settled(condition):
    """Waits, letting the loop run, until condition() holds (a deadline turns a hang
    into a failure)."""
    for _ in range(int(RUN_TIMEOUT / 0.005)):
        if condition():
            return
        await asyncio.sleep(0.005)
    raise AssertionError("never settled")


# ---------------------------------------------------------------- both forms

async def use_file(opening):
    f = await opening
    await f.write(b"data")
    await f.seek(0)
    data = await f.read()
    await f.close()
    return data, f.closed


async def use_file_in_block(opening):
    async with opening as f:
        await f.write(b"data")
        await f.seek(0)
        data = await f.read()
    return data, f.closed


FILE_FACTORIES = {
    "named": lambda folder: qt.NamedTemporaryFile(dir=folder),
    "unnamed": lambda folder: qt.TemporaryFile(dir=folder),
    "spooled": lambda folder: qt.SpooledTemporaryFile(dir=folder),
    "spooled-rolled": lambda folder: qt.SpooledTemporaryFile(2, dir=folder),
}


@pytest.mark.parametrize("use", [use_file, use_file_in_block])
@pytest.mark.parametrize("factory", list(FILE_FACTORIES))
def test_every_file_can_be_awaited_or_used_in_async_with(run, tmp_path, factory, use):
    assert run(use(FILE_FACTORIES[factory](tmp_path))) == (b"data", True)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("form", ["await", "async with"])
def test_a_directory_can_be_awaited_or_used_in_async_with(on_loop, tmp_path, form):
    async def main():
        if form == "await":
            folder = await qt.TemporaryDirectory(dir=tmp_path)
            assert await folder is folder  # made once
            path = folder.name
            made = os.path.isdir(path)
            await folder.cleanup()
        else:
            async with qt.TemporaryDirectory(dir=tmp_path) as path:
                made = os.path.isdir(path)
        return made, path

    made, path = on_loop(main())
    assert made and not os.path.exists(path)


def test_files_are_the_package_own(run, tmp_path):
    async def main():
        async with qt.NamedTemporaryFile(dir=tmp_path) as named, \
                qt.TemporaryFile("w+", encoding="utf-8", dir=tmp_path) as unnamed:
            return type(named), type(unnamed), type(unnamed.buffer)

    assert run(main()) == (quorvelin.AsyncFile, quorvelin.AsyncTextFile, quorvelin.AsyncFile)


# ---------------------------------------------------------------- names

def shape(name, prefix, suffix):
    """What a made name must share with the builtin's: its type, folder, prefix,
    suffix and length (the random part differs)."""
    base = os.path.basename(name)
    return (type(name), os.path.dirname(name), base[:len(prefix)], base[len(base) - len(suffix):],
            len(base), os.path.isabs(name))


NAME_ARGUMENTS = [
    pytest.param(lambda tmp: {}, id="defaults"),
    pytest.param(lambda tmp: {"prefix": "pre-", "suffix": ".suf", "dir": str(tmp)}, id="str"),
    pytest.param(lambda tmp: {"dir": tmp}, id="pathlike-dir"),
    pytest.param(lambda tmp: {"prefix": b"pre-", "suffix": b".suf", "dir": os.fsencode(tmp)},
                 id="bytes"),
    pytest.param(lambda tmp: {"prefix": b"pre-"}, id="bytes-prefix-only"),
    pytest.param(lambda tmp: {"prefix": "", "suffix": ""}, id="empty"),
]


async def name_of(maker, kwargs):
    """The name each maker gives, the thing made removed again."""
    if maker == "mkstemp":
        fd, name = await qt.mkstemp(**kwargs)
        os.close(fd)
        os.unlink(name)
    elif maker == "mkdtemp":
        name = await qt.mkdtemp(**kwargs)
        os.rmdir(name)
    elif maker == "TemporaryDirectory":
        async with qt.TemporaryDirectory(**kwargs) as name:
            pass
    else:
        async with qt.NamedTemporaryFile(**kwargs) as f:
            name = f.name
    return name


def builtin_name_of(maker, kwargs):
    if maker == "mkstemp":
        fd, name = tempfile.mkstemp(**kwargs)
        os.close(fd)
        os.unlink(name)
    elif maker == "mkdtemp":
        name = tempfile.mkdtemp(**kwargs)
        os.rmdir(name)
    elif maker == "TemporaryDirectory":
        with tempfile.TemporaryDirectory(**kwargs) as name:
            pass
    else:
        with tempfile.NamedTemporaryFile(**kwargs) as f:
            name = f.name
    return name


@pytest.mark.parametrize("arguments", NAME_ARGUMENTS)
@pytest.mark.parametrize("maker", ["mkstemp", "mkdtemp", "TemporaryDirectory"])
def test_names_are_the_builtin_ones(on_loop, tmp_path, maker, arguments):
    kwargs = arguments(tmp_path)
    prefix = kwargs["prefix"] if "prefix" in kwargs else tempfile.gettempprefix()
    suffix = kwargs.get("suffix", "")
    ours = on_loop(name_of(maker, kwargs))
    assert shape(ours, prefix, suffix) == shape(builtin_name_of(maker, kwargs), prefix, suffix)
    assert not os.path.exists(ours)


@pytest.mark.parametrize("arguments", NAME_ARGUMENTS)
def test_named_file_names_are_the_builtin_ones(run, tmp_path, arguments):
    kwargs = arguments(tmp_path)
    prefix = kwargs["prefix"] if "prefix" in kwargs else tempfile.gettempprefix()
    suffix = kwargs.get("suffix", "")
    ours = run(name_of("NamedTemporaryFile", kwargs))
    assert shape(ours, prefix, suffix) == shape(
        builtin_name_of("NamedTemporaryFile", kwargs), prefix, suffix)


def test_made_files_and_directories_are_private_to_their_owner(on_loop, tmp_path):
    async def main():
        fd, path = await qt.mkstemp(dir=tmp_path, text=True)
        try:
            access = os.get_blocking(fd), os.read(fd, 1), os.write(fd, b"x")
        finally:
            os.close(fd)
        folder = await qt.mkdtemp(dir=tmp_path)
        return access, stat.S_IMODE(os.stat(path).st_mode), stat.S_IMODE(os.stat(folder).st_mode)

    assert on_loop(main()) == ((True, b"", 1), 0o600, 0o700)


def test_default_folder_and_prefix_are_the_builtin_ones(on_loop, tmp_path, monkeypatch):
    async def main():
        found = await qt.gettempdir(), await qt.gettempdirb()
        again = await qt.gettempdir()
        return found, again, qt.gettempprefix(), qt.gettempprefixb()

    # No folder chosen yet: the search (which writes in each candidate) runs.
    monkeypatch.setattr(tempfile, "tempdir", None)
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    found, again, prefix, prefix_bytes = on_loop(main())
    assert found == (str(tmp_path), os.fsencode(tmp_path)) and again == str(tmp_path)
    assert tempfile.gettempdir() == str(tmp_path)
    assert (prefix, prefix_bytes) == (tempfile.gettempprefix(), tempfile.gettempprefixb())
    assert os.listdir(tmp_path) == []


# ---------------------------------------------------------------- modes

MODES = ["w+b", "wb", "rb", "r+b", "ab", "a+b", "x+b", "w+", "w", "r", "a+", "x"]


def data_for(mode):
    return b"bytes\n" if "b" in mode else "text\n"


def builtin_play(f, mode):
    results = [f.mode, f.readable(), f.writable(), type(f.name)]
    if f.writable():
        results.append(f.write(data_for(mode)))
    f.seek(0)
    if f.readable():
        results.append(f.read())
    return results


async def play(f, mode):
    results = [f.mode, f.readable(), f.writable(), type(f.name)]
    if f.writable():
        results.append(await f.write(data_for(mode)))
    await f.seek(0)
    if f.readable():
        results.append(await f.read())
    return results


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("maker", ["NamedTemporaryFile", "TemporaryFile"])
def test_modes_behave_as_the_builtin_ones(run, tmp_path, maker, mode):
    kwargs = {"mode": mode, "dir": tmp_path}
    if "b" not in mode:
        kwargs["encoding"] = "utf-8"
    with getattr(tempfile, maker)(**kwargs) as f:
        expected = builtin_play(f, mode)

    async def main():
        async with getattr(qt, maker)(**kwargs) as f:
            return await play(f, mode)

    assert run(main()) == expected


# ---------------------------------------------------------------- deletion

def builtin_lifetime(kwargs, form):
    """Whether the file exists: after its close inside the block and after the block;
    or (awaited, no block) when made, after its close and once it is dropped."""
    seen = []
    if form == "block":
        with tempfile.NamedTemporaryFile(**kwargs) as f:
            f.write(data_for(kwargs["mode"]))
            f.close()
            seen.append(os.path.exists(f.name))
        seen.append(os.path.exists(f.name))
        return seen
    f = tempfile.NamedTemporaryFile(**kwargs)
    name = f.name
    seen.append(os.path.exists(name))
    f.close()
    seen.append(os.path.exists(name))
    del f
    gc.collect()
    seen.append(os.path.exists(name))
    return seen


async def lifetime(kwargs, form):
    seen = []
    if form == "block":
        async with qt.NamedTemporaryFile(**kwargs) as f:
            await f.write(data_for(kwargs["mode"]))
            await f.close()
            seen.append(os.path.exists(f.name))
        seen.append(os.path.exists(f.name))
        return seen
    f = await qt.NamedTemporaryFile(**kwargs)
    name = f.name
    seen.append(os.path.exists(name))
    await f.close()
    seen.append(os.path.exists(name))
    del f
    gc.collect()
    seen.append(os.path.exists(name))
    return seen


@pytest.mark.parametrize("form", ["block", "await"])
@pytest.mark.parametrize("delete, delete_on_close", [
    (True, True), (True, False), (False, True), (False, False)])
@pytest.mark.parametrize("mode", ["w+b", "w+"])
def test_deletion_happens_when_the_builtin_deletes(run, tmp_path, mode, delete,
                                                   delete_on_close, form):
    kwargs = {"mode": mode, "dir": tmp_path, "delete": delete, "delete_on_close": delete_on_close}
    if mode == "w+":
        kwargs["encoding"] = "utf-8"
    expected = builtin_lifetime(kwargs, form)
    assert run(lifetime(kwargs, form)) == expected
    for name in os.listdir(tmp_path):
        os.unlink(tmp_path / name)


def test_a_file_kept_past_its_close_can_be_reopened_by_name(run, tmp_path):
    async def main():
        async with qt.NamedTemporaryFile(dir=tmp_path, delete_on_close=False) as f:
            await f.write(b"kept")
            await f.close()
            async with quorvelin.open(f.name, "rb") as again:
                data = await again.read()
        return data, os.path.exists(f.name)

    assert run(main()) == (b"kept", False)


def test_a_file_removed_by_the_program_is_no_error(run, tmp_path):
    async def main():
        async with qt.NamedTemporaryFile(dir=tmp_path) as f:
            os.unlink(f.name)
        g = await qt.NamedTemporaryFile(dir=tmp_path, delete_on_close=False)
        os.unlink(g.name)
        async with g:
            pass
        return f.closed, g.closed

    assert run(main()) == (True, True)


# ---------------------------------------------------------------- directories

async def directory_lifetime(kwargs, form):
    if form == "block":
        async with qt.TemporaryDirectory(**kwargs) as name:
            open(os.path.join(name, "file"), "wb").close()
        return [os.path.exists(name)]
    folder = await qt.TemporaryDirectory(**kwargs)
    name = folder.name
    os.mkdir(os.path.join(name, "sub"))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        del folder
        gc.collect()
    return [os.path.exists(name), [w.category for w in caught]]


def builtin_directory_lifetime(kwargs, form):
    if form == "block":
        with tempfile.TemporaryDirectory(**kwargs) as name:
            open(os.path.join(name, "file"), "wb").close()
        return [os.path.exists(name)]
    folder = tempfile.TemporaryDirectory(**kwargs)
    name = folder.name
    os.mkdir(os.path.join(name, "sub"))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        del folder
        gc.collect()
    return [os.path.exists(name), [w.category for w in caught]]


@pytest.mark.parametrize("form", ["block", "dropped"])
@pytest.mark.parametrize("delete", [True, False])
def test_directories_go_when_the_builtin_ones_go(on_loop, tmp_path, delete, form):
    kwargs = {"dir": tmp_path, "delete": delete}
    assert on_loop(directory_lifetime(kwargs, form)) == builtin_directory_lifetime(kwargs, form)


def test_cleanup_removes_even_a_kept_directory_and_may_run_again(on_loop, tmp_path):
    async def main():
        async with qt.TemporaryDirectory(dir=tmp_path, delete=False) as name:
            pass
        kept = os.path.isdir(name)
        folder = await qt.TemporaryDirectory(dir=tmp_path, delete=False)
        await folder.cleanup()
        await folder.cleanup()
        gone_by_hand = await qt.TemporaryDirectory(dir=tmp_path)
        os.rmdir(gone_by_hand.name)
        await gone_by_hand.cleanup()
        return kept, os.listdir(tmp_path) == [os.path.basename(name)]

    assert on_loop(main()) == (True, True)


def test_a_directory_has_no_name_before_it_is_made():
    folder = qt.TemporaryDirectory()
    with pytest.raises(AttributeError, match="awaited or entered"):
        folder.name
    assert not hasattr(folder, "name")


@pytest.fixture
def immutable_entry(tmp_path):
    """A directory holding a subdirectory with a file that even root cannot remove."""
    folder = tmp_path / "folder"
    (folder / "sub").mkdir(parents=True)
    entry = folder / "sub" / "stuck"
    entry.write_bytes(b"")
    if subprocess.run(["chattr", "+i", entry], capture_output=True).returncode != 0:
        pytest.skip("chattr +i is not available on this file system")
    yield folder
    # Wherever the test left it, so that the test's folder can be removed.
    for root, _, files in os.walk(tmp_path):
        if "stuck" in files:
            subprocess.run(["chattr", "-i", os.path.join(root, "stuck")], check=True)


@pytest.mark.parametrize("ignore", [False, True])
def test_a_directory_that_cannot_be_removed(on_loop, tmp_path, immutable_entry, ignore):
    # The builtin recurses without end here (RecursionError); this removal reports
    # the entry's own error, or skips it when asked to, and removes all it can.
    async def main():
        folder = qt.TemporaryDirectory(dir=immutable_entry, ignore_cleanup_errors=ignore)
        async with folder as name:
            os.rename(immutable_entry / "sub", os.path.join(name, "sub"))
            open(os.path.join(name, "sub", "loose"), "wb").close()
            os.mkdir(os.path.join(name, "other"))
        return name

    if ignore:
        name = on_loop(main())
    else:
        with pytest.raises(PermissionError) as raised:
            on_loop(main())
        assert raised.value.errno == errno.EPERM
        assert os.path.basename(raised.value.filename) == "stuck"
        [name] = [entry.path for entry in os.scandir(immutable_entry) if entry.name != "sub"]
    assert os.listdir(name) == ["sub"] and os.listdir(os.path.join(name, "sub")) == ["stuck"]


# ---------------------------------------------------------------- errors

def missing(tmp):
    return tmp / "missing"


def a_file(tmp):
    (tmp / "plain").write_bytes(b"")
    return tmp / "plain"


ERRORS = [
    pytest.param("mkstemp", lambda tmp: {"dir": missing(tmp)}, id="mkstemp-missing-dir"),
    pytest.param("mkdtemp", lambda tmp: {"dir": missing(tmp)}, id="mkdtemp-missing-dir"),
    pytest.param("TemporaryDirectory", lambda tmp: {"dir": missing(tmp)}, id="dir-missing-dir"),
    pytest.param("NamedTemporaryFile", lambda tmp: {"dir": missing(tmp)}, id="named-missing-dir"),
    pytest.param("TemporaryFile", lambda tmp: {"dir": missing(tmp)}, id="unnamed-missing-dir"),
    pytest.param("mkstemp", lambda tmp: {"dir": a_file(tmp)}, id="mkstemp-dir-is-a-file"),
    pytest.param("NamedTemporaryFile", lambda tmp: {"dir": a_file(tmp)}, id="named-dir-is-a-file"),
    pytest.param("TemporaryFile", lambda tmp: {"dir": a_file(tmp)}, id="unnamed-dir-is-a-file"),
    pytest.param("mkdtemp", lambda tmp: {"dir": tmp, "prefix": b"x"}, id="mkdtemp-mixed-types"),
    pytest.param("NamedTemporaryFile", lambda tmp: {"dir": tmp, "suffix": b"x"},
                 id="named-mixed-types"),
    pytest.param("NamedTemporaryFile", lambda tmp: {"dir": tmp, "mode": "rw"}, id="bad-mode"),
    pytest.param("NamedTemporaryFile", lambda tmp: {"dir": tmp, "mode": "wb", "encoding": "utf-8"},
                 id="binary-with-encoding"),
    pytest.param("NamedTemporaryFile", lambda tmp: {"dir": tmp, "mode": "w", "encoding": "nope"},
                 id="unknown-encoding"),
    pytest.param("NamedTemporaryFile", lambda tmp: {"dir": tmp, "mode": "w", "encoding": "hex"},
                 id="not-a-text-encoding"),
    pytest.param("TemporaryFile", lambda tmp: {"dir": tmp, "mode": "w", "buffering": 0,
                                               "encoding": "utf-8"}, id="unbuffered-text"),
    pytest.param("TemporaryFile", lambda tmp: {"dir": tmp, "mode": "w", "newline": "x",
                                               "encoding": "utf-8"}, id="bad-newline"),
    pytest.param("TemporaryFile", lambda tmp: {"dir": tmp, "mode": "w+b", "buffering": "1"},
                 id="buffering-not-an-int"),
]


async def make(maker, kwargs):
    made = getattr(qt, maker)(**kwargs)
    if maker in ("mkstemp", "mkdtemp"):
        await made  # every case of the table fails
    else:
        async with made:
            pass


def builtin_error(maker, kwargs):
    with pytest.raises(Exception) as raised:
        getattr(tempfile, maker)(**kwargs)
    return raised.value


@pytest.mark.parametrize("maker, arguments", ERRORS)
def test_errors_are_the_builtin_ones_and_leave_nothing(run, tmp_path, maker, arguments):
    kwargs = arguments(tmp_path)
    expected = builtin_error(maker, kwargs)
    listed = sorted(os.listdir(tmp_path))

    async def main():
        before = descriptors()
        with pytest.raises(Exception) as raised:
            await make(maker, kwargs)
        await settled(lambda: descriptors() <= before)
        return raised.value

    error = run(main())
    assert type(error) is type(expected)
    if isinstance(error, OSError):
        assert error.errno == expected.errno
    elif not isinstance(error, TypeError):
        assert str(error) == str(expected)
    assert sorted(os.listdir(tmp_path)) == listed


def test_argument_errors_are_raised_before_anything_is_made(tmp_path):
    # The builtin makes the file and removes it again; here nothing is made.
    for factory in (qt.NamedTemporaryFile, qt.TemporaryFile, qt.SpooledTemporaryFile):
        with pytest.raises(ValueError, match="must have exactly one of"):
            factory(mode="rw", dir=tmp_path)
    assert os.listdir(tmp_path) == []


# ---------------------------------------------------------------- spooled files

def spooled_script(mode):
    """(operation, arguments) steps run on the builtin's file and on this one."""
    if "b" in mode:
        return [
            ("write", b"12345"), ("state",), ("write", b"6789\nabc\n"), ("state",),
            ("tell",), ("seek", 0), ("readline",), ("read", 3), ("tell",), ("truncate", 12),
            ("seek", 0, 2), ("writelines", [b"x\n", b"y\n"]), ("seek", 0), ("readlines",),
            ("truncate",), ("tell",), ("state",), ("close",), ("state",),
        ]
    return [
        ("write", "ab\r\ncd\n"), ("state",), ("seek", 0), ("readline",), ("tell",),
        ("write", "é" * 10), ("state",), ("seek", 0), ("read",), ("newlines",),
        ("writelines", ["x\n", "y"]), ("seek", 0), ("readlines",), ("state",),
        ("close",), ("state",),
    ]


def spooled_state(f):
    return ("memory" if f.name is None else "file", f.closed)


def builtin_spooled_play(f, steps):
    results = []
    for name, *args in steps:
        if name == "state":
            results.append(spooled_state(f))
        elif name == "newlines":
            results.append(f.newlines)
        else:
            results.append(getattr(f, name)(*args))
    return results


async def spooled_play(f, steps):
    results = []
    for name, *args in steps:
        if name == "state":
            results.append(spooled_state(f))
        elif name == "newlines":
            results.append(f.newlines)
        else:
            results.append(await getattr(f, name)(*args))
    return results


SPOOLED = [
    pytest.param({"mode": "w+b"}, 10, id="binary"),
    pytest.param({"mode": "w+b"}, 0, id="binary-no-limit"),
    pytest.param({"mode": "w+b"}, 1 << 20, id="binary-in-memory"),
    pytest.param({"mode": "w+", "encoding": "utf-8"}, 12, id="text"),
    pytest.param({"mode": "w+", "encoding": "utf-8", "newline": ""}, 12, id="text-untranslated"),
    pytest.param({"mode": "w+", "encoding": "utf-16"}, 0, id="text-utf16-in-memory"),
    pytest.param({"mode": "w+", "encoding": "utf-16"}, 30, id="text-utf16"),
]


@pytest.mark.parametrize("kwargs, max_size", SPOOLED)
def test_spooled_files_behave_as_the_builtin_ones(run, tmp_path, kwargs, max_size):
    steps = spooled_script(kwargs["mode"])
    expected = builtin_spooled_play(tempfile.SpooledTemporaryFile(max_size, dir=tmp_path, **kwargs),
                                    steps)

    async def main():
        return await spooled_play(qt.SpooledTemporaryFile(max_size, dir=tmp_path, **kwargs), steps)

    assert run(main()) == expected


@pytest.mark.parametrize("encoding, text, before", [
    ("utf-8", "plain ascii and é\nnext line\n", 5),
    # A stateful encoding: the position after a few characters carries decoder state.
    ("utf-7", "äöü mixed ÄÖÜ text\nline two\n", 2),
    ("utf-16", "two bytes each\n" * 3, 7),
])
def test_a_spooled_text_file_rolls_over_at_its_position(run, tmp_path, encoding, text, before):
    builtin = tempfile.SpooledTemporaryFile(mode="w+", encoding=encoding, dir=tmp_path)
    builtin.write(text)
    builtin.seek(0)
    expected = [builtin.read(before), builtin.rollover(), builtin.read()]

    async def main():
        async with qt.SpooledTemporaryFile(mode="w+", encoding=encoding, dir=tmp_path) as f:
            await f.write(text)
            await f.seek(0)
            return [await f.read(before), await f.rollover(), await f.read(), f.name is None]

    assert run(main()) == expected + [False]


def test_fileno_and_large_truncation_roll_a_spooled_file_over(run, tmp_path):
    async def main():
        first = qt.SpooledTemporaryFile(100, dir=tmp_path)
        await first.write(b"abc")
        fd = await first.fileno()
        rolled = (first.name == fd, os.fstat(fd).st_size)
        await first.close()
        second = qt.SpooledTemporaryFile(4, dir=tmp_path)
        small = (await second.truncate(4), second.name)
        large = (await second.truncate(9), type(second.name), await second.read())
        await second.close()
        return rolled, small, large

    assert run(main()) == ((True, 3), (4, None), (9, int, b"\0" * 9))


def test_requests_made_during_a_rollover_land_in_their_order(run, tmp_path):
    async def main():
        # The executor's one thread is held, so the rollover's file is made only
        # once the later requests have been made.
        loop = asyncio.get_running_loop()
        loop.set_default_executor(concurrent.futures.ThreadPoolExecutor(1))
        gate = threading.Event()
        held = loop.run_in_executor(None, gate.wait)
        async with qt.SpooledTemporaryFile(4, dir=tmp_path) as f:
            first = asyncio.ensure_future(f.write(b"12345"))
            await asyncio.sleep(0)
            others = asyncio.gather(f.write(b"678"), f.tell(), f.write(b"9"))
            await asyncio.sleep(0.01)
            gate.set()
            await held
            counts = [await first, *await others]
            await f.seek(0)
            return counts, await f.read(), type(f.name)

    assert run(main()) == ([5, 3, 8, 1], b"123456789", int)


def test_a_failed_rollover_keeps_the_data_and_is_tried_again(run, tmp_path):
    folder = tmp_path / "later"

    async def main():
        f = await qt.SpooledTemporaryFile(4, dir=folder)
        with pytest.raises(FileNotFoundError):
            await f.write(b"12345")
        still = f.name, await f.tell()
        folder.mkdir()
        await f.write(b"6")
        await f.seek(0)
        result = still, await f.read(), type(f.name)
        await f.close()
        return result

    builtin = tempfile.SpooledTemporaryFile(4, dir=folder)
    with pytest.raises(FileNotFoundError):
        builtin.write(b"12345")
    assert (builtin.name, builtin.tell()) == (None, 5)
    assert run(main()) == ((None, 5), b"123456", int)


def test_a_spooled_file_offers_what_aiofiles_offers():
    ported = aiofiles.tempfile.temptypes.AsyncSpooledTemporaryFile
    for name, member in vars(ported).items():
        if name.startswith("_"):
            continue
        ours = getattr(qt.SpooledTemporaryFile, name)
        if isinstance(member, property):
            assert isinstance(ours, property), name
        else:
            assert inspect.iscoroutinefunction(ours), name
    assert inspect.iscoroutinefunction(qt.SpooledTemporaryFile.readlines)
    assert hasattr(qt.SpooledTemporaryFile, "__aiter__")


def test_a_closed_spooled_file_refuses_a_block(on_loop):
    async def main():
        f = await qt.SpooledTemporaryFile()
        await f.close()
        with pytest.raises(ValueError, match="closed file"):
            async with f:
                pass
        with pytest.raises(ValueError):
            await f.write(b"x")

    on_loop(main())


def test_lines_of_a_spooled_file(run, tmp_path):
    async def main():
        async with qt.SpooledTemporaryFile(8, "w+", encoding="utf-8", dir=tmp_path) as f:
            await f.writelines(["one\n", "two\n", "three\n"])
            await f.seek(0)
            return [line async for line in f]

    assert run(main()) == ["one\n", "two\n", "three\n"]


# ---------------------------------------------------------------- off the loop

@pytest.fixture
def slow_fs(tmp_path):
    backing, mount = tmp_path / "backing", tmp_path / "mount"
    backing.mkdir()
    mount.mkdir()
    try:
        fs = SlowFS(backing, mount)
    except MountUnavailable as e:
        pytest.skip(str(e))
    with fs:
        yield fs


# Not TemporaryFile: the slow file system cannot remove a file that is open (libfuse
# hides it with a rename the passthrough lacks), which a file without a name needs.
MAKERS_CANCELLED = {
    "mkstemp": lambda folder: qt.mkstemp(dir=folder),
    "NamedTemporaryFile": lambda folder: qt.NamedTemporaryFile(dir=folder).__aenter__(),
}


@pytest.mark.parametrize("maker", list(MAKERS_CANCELLED))
def test_a_creation_cancelled_while_the_file_system_holds_it_leaves_nothing(
        on_loop, slow_fs, maker):
    async def main():
        before = descriptors()
        slow_fs.block("create")
        task = asyncio.ensure_future(MAKERS_CANCELLED[maker](slow_fs.mount))
        await settled(lambda: slow_fs.held("create") >= 1)
        # The loop goes on while the file system holds the creation.
        assert await asyncio.sleep(0.01, "alive") == "alive"
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        slow_fs.release("create")
        await settled(lambda: not os.listdir(slow_fs.backing) and descriptors() <= before)

    on_loop(main())
    assert not slow_fs.gave_up()


AUDITED = textwrap.dedent("""
    import asyncio, os, sys, tempfile, threading
    import uvloop
    import quorvelin
    from quorvelin import tempfile as qt

    WATCHED = ("open", "os.remove", "os.rmdir", "os.mkdir", "os.rename", "os.chmod",
               "os.listdir", "os.scandir", "shutil.rmtree", "tempfile.mkstemp",
               "tempfile.mkdtemp")
    loop_thread, recording, seen = None, False, []

    def hook(event, args):
        if recording and event in WATCHED and threading.get_ident() == loop_thread:
            seen.append((event, args[0] if args else None))

    sys.addaudithook(hook)

    async def everything(folder):
        async with qt.NamedTemporaryFile(dir=folder) as f:
            await f.write(b"x")
        f = await qt.NamedTemporaryFile("w+", encoding="utf-8", dir=folder)
        await f.close()
        async with qt.NamedTemporaryFile(dir=folder, delete_on_close=False) as f:
            await f.close()
        async with qt.NamedTemporaryFile(dir=folder, delete=False) as f:
            pass
        await asyncio.to_thread(os.unlink, f.name)
        async with qt.TemporaryFile(dir=folder) as f:
            await f.write(b"x")
        async with qt.SpooledTemporaryFile(2, dir=folder) as s:
            await s.write(b"xyz")
        async with qt.SpooledTemporaryFile(dir=folder) as s:
            await s.fileno()
        async with qt.TemporaryDirectory(dir=folder) as name:
            await asyncio.to_thread(os.makedirs, os.path.join(name, "a", "b"))
        d = await qt.TemporaryDirectory(dir=folder)
        await d.cleanup()
        fd, path = await qt.mkstemp(dir=folder)
        os.close(fd)
        await asyncio.to_thread(os.unlink, path)
        await asyncio.to_thread(os.rmdir, await qt.mkdtemp(dir=folder))
        tempfile.tempdir = None
        await qt.gettempdir()

    async def main(folder):
        global loop_thread, recording
        loop_thread = threading.get_ident()
        await everything(folder)  # imports and first uses, not recorded
        recording = True
        await everything(folder)
        recording = False

    loop = {"asyncio": asyncio.new_event_loop, "uvloop": uvloop.new_event_loop}[sys.argv[1]]
    with asyncio.Runner(loop_factory=loop) as runner:
        runner.run(main(sys.argv[2]))
    print(seen)
""")


def test_nothing_is_made_or_removed_on_the_loop_thread(tmp_path, loop_kind, way):
    done = subprocess.run([sys.executable, "-c", AUDITED, loop_kind, str(tmp_path)],
                          capture_output=True, text=True, timeout=RUN_TIMEOUT,
                          env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[]"
    assert os.listdir(tmp_path) == []
