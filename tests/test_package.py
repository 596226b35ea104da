"""The package's file types: construction, manners, closing, descriptors."""

import asyncio
import errno
import inspect
import os
import pathlib

import pytest

import _quorvelin
import quorvelin

NATIVE_NAMES = [
    "cleanup", "configure", "drain_buffer_pool", "drain_handle_pool", "get_backend_info",
    "get_config", "get_handle_pool_limits", "reset_config", "set_handle_pool_limits",
    "set_iocp_worker_count", "set_worker_count",
]


def test_offers_the_module_functions_and_its_own_names():
    for name in NATIVE_NAMES:
        assert callable(getattr(quorvelin, name)) and callable(getattr(_quorvelin, name))
    assert quorvelin.get_config() == _quorvelin.get_config()
    assert quorvelin.get_backend_info() == _quorvelin.get_backend_info()
    assert sorted(quorvelin.__all__) == sorted(
        NATIVE_NAMES + ["AsyncFile", "AsyncStream", "AsyncTextFile", "AsyncTextStream",
                        "OpenBinaryMode", "OpenTextMode", "Opening", "Path", "WrappedFile",
                        "open", "os", "shutil", "stderr", "stderr_bytes", "stdin",
                        "stdin_bytes", "stdout", "stdout_bytes", "tempfile", "wrap"])


@pytest.mark.parametrize("cls", [quorvelin.AsyncFile, quorvelin.AsyncTextFile,
                                 quorvelin.AsyncStream, quorvelin.AsyncTextStream,
                                 quorvelin.Path, quorvelin.WrappedFile])
def test_every_public_method_has_a_docstring(cls):
    for name, member in inspect.getmembers(cls):
        if not name.startswith("_") and callable(member):
            assert inspect.getdoc(member), name
    assert inspect.getdoc(cls)


@pytest.mark.parametrize("failing", [False, True])
@pytest.mark.parametrize("form", ["opening", "file"])
def test_async_with_closes_the_file_when_the_block_ends(run, make_file, failing, form):
    path = make_file(b"0123456789")

    async def main():
        try:
            opened = quorvelin.open(path, "r+b")
            if form == "file":
                opened = await opened
            async with opened as f:
                assert await f.read(4) == b"0123"
                if failing:
                    raise KeyError("inside")
        except KeyError:
            pass
        assert f.closed
        with pytest.raises(ValueError, match="^File not open.$"):
            await f.tell()
        assert f.fileno() == -1

    run(main())


@pytest.mark.parametrize("make_path", [str, os.fsencode, pathlib.Path])
def test_the_native_constructor_keeps_working(run, make_file, make_path):
    path = make_file(b"payload")

    async def main():
        f = quorvelin.AsyncFile(make_path(path))
        assert (f.name, f.mode, f.readable(), f.writable()) == (make_path(path), "rb", True, False)
        assert await f.read_at(3) == b"load"
        await f.close()
        fd = os.open(path, os.O_RDWR)
        g = quorvelin.AsyncFile(fd, "r+b", owns_fd=True)
        await g.write(b"PAY")
        await g.close()
        with pytest.raises(TypeError):
            quorvelin.AsyncFile(path, "rb", True)

    run(main())
    assert pathlib.Path(path).read_bytes() == b"PAYload"


def test_file_manners(run, make_file):
    path = make_file(b"x" * 10, name="x.bin")

    async def main():
        f = await quorvelin.open(path, "rb")
        shown = repr(f)
        manners = (f.name, f.mode, f.closed, f.readable(), f.writable(), f.seekable())
        stat, size = await f.stat(), await f.size()
        await f.close()
        return shown, manners, stat, size, repr(f)

    shown, manners, stat, size, closed = run(main())
    assert shown == f"<quorvelin.AsyncFile name={path!r} mode='rb' closed=False>"
    assert closed.endswith("closed=True>")
    assert manners == (path, "rb", False, True, False, True)
    assert (stat.st_ino, stat.st_size, size) == (os.stat(path).st_ino, 10, 10)


def test_text_file_manners(run, make_file):
    path = make_file(b"abc\n")

    async def main():
        async with quorvelin.open(path, "r+", encoding="latin-1", newline="") as f:
            assert repr(f) == (f"<quorvelin.AsyncTextFile name={path!r} mode='r+' "
                               "encoding='latin-1' closed=False>")
            assert (f.name, f.mode, f.encoding, f.errors, f.line_buffering) == (
                path, "r+", "latin-1", "strict", False)
            assert (f.readable(), f.writable(), f.seekable()) == (True, True, True)
            assert isinstance(f.buffer, quorvelin.AsyncFile)
            assert await f.read() == "abc\n" and f.newlines == "\n"
            assert await f.size() == 4 and (await f.stat()).st_size == 4
        return f.closed

    assert run(main())


def test_stat_does_not_leak_descriptors(run, make_file):
    path = make_file(b"abc")

    async def main():
        async with quorvelin.open(path, "rb") as f:
            before = len(os.listdir("/proc/self/fd"))
            for _ in range(20):
                await f.stat()
            return before, len(os.listdir("/proc/self/fd"))

    before, after = run(main())
    assert after <= before


@pytest.mark.parametrize("mode, kwargs", [
    ("r", {"encoding": "no-such-codec"}),
    ("w", {"encoding": "hex"}),
    ("w", {"buffering": 0}),
    ("r", {"newline": "bad", "encoding": "utf-8"}),
    ("rb", {}),  # a directory
])
def test_a_failed_open_leaves_no_descriptor(run, tmp_path, mode, kwargs):
    path = tmp_path / "file"
    path.write_bytes(b"data")
    target = tmp_path if mode == "rb" else path

    async def main():
        # The loop's port, eventfd and ring come with its first file and stay
        # while the loop lives: counted from after one file.
        await (await quorvelin.open(path, "rb")).close()
        before = len(os.listdir("/proc/self/fd"))
        for _ in range(5):
            with pytest.raises((LookupError, ValueError, OSError)):
                await quorvelin.open(target, mode, **kwargs)
        # The thread that closed the descriptor lets go of it a moment after the
        # close settles.
        for _ in range(500):
            if len(os.listdir("/proc/self/fd")) == before:
                break
            await asyncio.sleep(0.01)
        return before, len(os.listdir("/proc/self/fd"))

    before, after = run(main())
    assert after == before


@pytest.mark.parametrize("closefd", [True, False])
def test_descriptors_follow_closefd(run, make_file, closefd):
    path = make_file(b"by descriptor")
    fd = os.open(path, os.O_RDONLY)

    async def main():
        async with quorvelin.open(fd, "rb", closefd=closefd) as f:
            assert f.name == fd
            return await f.read()

    try:
        assert run(main()) == b"by descriptor"
        if closefd:
            with pytest.raises(OSError):
                os.fstat(fd)
        else:
            os.fstat(fd)
    finally:
        if not closefd:
            os.close(fd)


def test_open_runs_outside_the_loop_thread(run, tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)

    async def main():
        import asyncio
        # Opening a FIFO for reading blocks until a writer comes: the loop must go on.
        opening = asyncio.ensure_future(quorvelin.open(fifo, "rb"))
        await asyncio.sleep(0)
        assert not opening.done()
        writer = await asyncio.get_running_loop().run_in_executor(
            None, os.open, fifo, os.O_WRONLY)
        f = await opening
        os.close(writer)
        await f.close()
        return type(f)

    assert run(main()) is quorvelin.AsyncStream
