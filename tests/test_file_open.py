"""Opening files by path and by descriptor: modes, errors, descriptor ownership."""

import errno
import os
import pathlib
import subprocess
import sys
import tempfile

import pytest

from _quorvelin import AsyncFile

CONTENT = b"0123456789"
# A transfer the handle was not opened for: EBADF, as Linux says for a descriptor
# not open for it.
REFUSED = errno.EBADF


async def behaviour(path, mode):
    """What a freshly opened file does: (length at open, tell, write, read_at, final content).

    The length is the file's end as the file sees it (a truncating mode's
    truncation is its first request). A write or read refused for lack of access
    shows as the errno of its OSError (its winerror is ERROR_ACCESS_DENIED).
    """
    f = AsyncFile(path, mode)
    tell = await f.tell()
    at_open = await f.seek(0, 2)
    await f.seek(tell)
    try:
        wrote = await f.write(b"AB")
    except OSError as e:
        assert (e.strerror, e.winerror) == ("WriteFile failed", 5)
        wrote = e.errno
    try:
        read = await f.read_at(0, 2)
    except OSError as e:
        assert (e.strerror, e.winerror) == ("ReadFile failed", 5)
        read = e.errno
    await f.close()
    return at_open, tell, wrote, read, pathlib.Path(path).read_bytes()


# mode: behaviour on an existing 10-byte file, then on a missing file
# (an exception class when the open fails); the first item is the content the
# file starts with, compared by its length.
MODES = {
    "rb": ((CONTENT, 0, REFUSED, b"01", CONTENT), FileNotFoundError),
    "r": ((CONTENT, 0, REFUSED, b"01", CONTENT), FileNotFoundError),
    "r+b": ((CONTENT, 0, 2, b"AB", b"AB23456789"), FileNotFoundError),
    "tb+r": ((CONTENT, 0, 2, b"AB", b"AB23456789"), FileNotFoundError),
    "wb": ((b"", 0, 2, REFUSED, b"AB"), (b"", 0, 2, REFUSED, b"AB")),
    "w+": ((b"", 0, 2, b"AB", b"AB"), (b"", 0, 2, b"AB", b"AB")),
    "rw": ((b"", 0, 2, b"AB", b"AB"), (b"", 0, 2, b"AB", b"AB")),
    "ab": ((CONTENT, 10, 2, REFUSED, CONTENT + b"AB"), (b"", 0, 2, REFUSED, b"AB")),
    "a+": ((CONTENT, 10, 2, b"01", CONTENT + b"AB"), (b"", 0, 2, b"AB", b"AB")),
    "ra": ((CONTENT, 10, 2, b"01", CONTENT + b"AB"), (b"", 0, 2, b"AB", b"AB")),
    # 'a' wins over 'w' by path: nothing is truncated.
    "wa": ((CONTENT, 10, 2, REFUSED, CONTENT + b"AB"), (b"", 0, 2, REFUSED, b"AB")),
    "xb": (FileExistsError, (b"", 0, 2, REFUSED, b"AB")),
    "x+": (FileExistsError, (b"", 0, 2, b"AB", b"AB")),
    "xa": (FileExistsError, (b"", 0, 2, REFUSED, b"AB")),
}


@pytest.mark.parametrize("existing", [True, False], ids=["existing", "missing"])
@pytest.mark.parametrize("mode", MODES)
def test_mode_table(run, tmp_path, mode, existing):
    path = tmp_path / "f.bin"
    if existing:
        path.write_bytes(CONTENT)
    expected = MODES[mode][0 if existing else 1]
    if isinstance(expected, type):
        with pytest.raises(expected):
            run(behaviour(str(path), mode))
        assert path.exists() == existing
    else:
        assert run(behaviour(str(path), mode)) == (len(expected[0]), *expected[1:])


def test_default_mode_is_read_only(run, make_file):
    async def main():
        f = AsyncFile(make_file(CONTENT))
        data = await f.read()
        with pytest.raises(OSError) as e:
            await f.write(b"x")
        await f.close()
        return data, e.value.errno

    assert run(main()) == (CONTENT, REFUSED)


@pytest.mark.parametrize(
    "mode, message",
    [
        ("xw", "Invalid mode: cannot combine x and w"),
        ("wx+", "Invalid mode: cannot combine x and w"),
        ("", "Invalid mode: missing mode character"),
        ("b", "Invalid mode: missing mode character"),
        ("+", "Invalid mode: missing mode character"),
        ("tb+", "Invalid mode: missing mode character"),
    ],
)
def test_invalid_modes(run, make_file, mode, message):
    path = make_file(CONTENT)

    async def main():
        with pytest.raises(ValueError) as by_path:
            AsyncFile(path, mode)
        fd = os.open(path, os.O_RDONLY)
        try:
            with pytest.raises(ValueError) as by_fd:
                AsyncFile(fd, mode, True)
            os.fstat(fd)  # an early failure leaves even an owned descriptor open
        finally:
            os.close(fd)
        return str(by_path.value), str(by_fd.value)

    assert run(main()) == (message, message)


def test_without_running_loop_runtime_error_comes_first(make_file):
    path = make_file(CONTENT)
    for args in [(path,), (path, "xw"), (path, ""), ("/no/such/file",)]:
        with pytest.raises(RuntimeError, match="no running event loop"):
            AsyncFile(*args)
    fd = os.open(path, os.O_RDONLY)
    try:
        with pytest.raises(RuntimeError):
            AsyncFile(fd, "rb", True)
        os.fstat(fd)
    finally:
        os.close(fd)


def open_error(run, path, mode):
    async def main():
        with pytest.raises(OSError) as e:
            AsyncFile(path, mode)
        return e.value

    return run(main())


@pytest.mark.parametrize(
    "name, mode, cls, code",
    [
        ("missing.bin", "rb", FileNotFoundError, 2),
        ("missing.bin", "r+", FileNotFoundError, 2),
        ("no-such-dir/f.bin", "wb", FileNotFoundError, 3),
    ],
)
def test_missing_file_or_directory(run, tmp_path, name, mode, cls, code):
    path = str(tmp_path / name)
    e = open_error(run, path, mode)
    assert type(e) is cls
    assert e.args == (errno.ENOENT, "No such file or directory")
    assert (e.filename, e.winerror) == (path, code)
    assert str(e) == f"[Errno 2] No such file or directory: '{path}'"


def test_existing_file_with_x(run, make_file):
    path = make_file(CONTENT)
    e = open_error(run, path, "xb")
    assert type(e) is FileExistsError
    assert e.args == (errno.EEXIST, "File exists")
    assert (e.filename, e.winerror) == (path, 80)
    assert pathlib.Path(path).read_bytes() == CONTENT


@pytest.mark.parametrize("mode", ["r+b", "wb", "ab"])
def test_write_access_refused(run, immutable_file, mode):
    e = open_error(run, immutable_file, mode)
    assert type(e) is PermissionError
    # An immutable file: the system says EPERM.
    assert e.args == (errno.EPERM, "Permission denied")
    assert (e.filename, e.winerror) == (immutable_file, 5)


def test_access_refused_to_another_user():
    """A real EACCES: a child process that dropped root's rights opens a 0600 file."""
    with tempfile.TemporaryDirectory() as folder:
        os.chmod(folder, 0o755)
        path = os.path.join(folder, "secret.bin")
        pathlib.Path(path).write_bytes(CONTENT)
        os.chmod(path, 0o600)
        script = f"""
import asyncio, os
os.setgid(65534); os.setuid(65534)
from _quorvelin import AsyncFile
async def main():
    try:
        AsyncFile({path!r})
    except PermissionError as e:
        print(repr((e.args, e.filename, e.winerror)))
asyncio.run(main())
"""
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    if "ModuleNotFoundError" in done.stderr or "PermissionError: [Errno 13]" in done.stderr:
        pytest.skip(f"the extension cannot be imported as uid 65534 here: {done.stderr}")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == repr(((13, "Permission denied"), path, 5))


@pytest.mark.parametrize("mode", ["rb", "wb"])
def test_directory_is_refused(run, tmp_path, mode):
    e = open_error(run, str(tmp_path), mode)
    assert type(e) is IsADirectoryError
    assert e.args == (errno.EISDIR, "Failed to open file")
    assert (e.filename, e.winerror) == (str(tmp_path), 5)


def test_other_codes_name_the_call_and_keep_the_whole_path(run, tmp_path):
    path = str(tmp_path / ("n" * 300) / ("m" * 300))  # ENAMETOOLONG: Windows code 206
    e = open_error(run, path, "rb")
    assert type(e) is OSError
    assert e.args == (errno.ENAMETOOLONG, "Failed to open file")
    assert (e.filename, e.winerror) == (path, 206)
    assert str(e) == f"[Errno 36] Failed to open file: '{path}'"


@pytest.mark.parametrize(
    "name, mode, message",
    [
        ("a\0b", "wb", "path must not contain NUL characters"),
        ("f.bin", "w\0b", "mode must not contain NUL characters"),
    ],
)
def test_nul_characters_are_refused_before_opening(run, tmp_path, name, mode, message):
    async def main():
        with pytest.raises(ValueError) as e:
            AsyncFile(str(tmp_path / name), mode)
        return str(e.value)

    assert run(main()) == message
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((0, "rb", 1), {}),  # owns_fd is a strict bool
        ((0,), {"owns_fd": None}),
        ((1.0,), {}),
        ((2**31,), {}),
        ((), {}),
        (("/tmp/x", b"rb"), {}),
    ],
)
def test_constructor_argument_types(run, args, kwargs):
    async def main():
        with pytest.raises(TypeError):
            AsyncFile(*args, **kwargs)

    run(main())


def test_keyword_arguments_of_constructors(run, make_file):
    path = make_file(CONTENT)

    async def main():
        a = AsyncFile(path=path, mode="rb")
        fd = os.open(path, os.O_RDONLY)
        b = AsyncFile(fd=fd, mode="rb", owns_fd=True)
        data = await a.read(), await b.read()
        await a.close()
        await b.close()
        return data

    assert run(main()) == (CONTENT, CONTENT)


def test_class_surface():
    names = {n for n in vars(AsyncFile) if not n.startswith("__")}
    assert names == {
        "read", "read_at", "write", "write_at", "seek", "flush", "close",
        "tell", "truncate", "readinto", "fileno", "_close_impl",
    }
    for protocol in ["__enter__", "__exit__", "__aenter__", "__aexit__", "__iter__", "__aiter__"]:
        assert not hasattr(AsyncFile, protocol)
    assert AsyncFile.__doc__ is None


@pytest.mark.parametrize(
    "method, signature",
    [
        ("__init__", "(self, fd: int, mode: str = 'rb', owns_fd: bool = False) -> None\n"
                     "__init__(self, path: str | bytes | os.PathLike, mode: str = 'rb') -> None"),
        ("read", "(self, size: int | None = -1) -> object"),
        ("read_at", "(self, offset: int, size: int = -1) -> object"),
        ("write", "(self, arg: object, /) -> object"),
        ("write_at", "(self, offset: int, data: object) -> object"),
        ("seek", "(self, offset: int, whence: int = 0) -> object"),
        ("flush", "(self) -> object"),
        ("close", "(self) -> object"),
        ("tell", "(self) -> object"),
        ("truncate", "(self, size: int) -> object"),
        ("readinto", "(self, buf: object | None) -> object"),
        ("fileno", "(self) -> int"),
        ("_close_impl", "(self) -> None"),
    ],
)
def test_argument_names_and_defaults(method, signature):
    assert getattr(AsyncFile, method).__doc__ == method + signature


# ---------------------------------------------------------------- descriptors


def fd_is_open(fd):
    try:
        os.fstat(fd)
        return True
    except OSError as e:
        assert e.errno == errno.EBADF
        return False


@pytest.mark.parametrize("owns_fd", [False, True])
def test_descriptor_ownership(run, make_file, owns_fd):
    path = make_file(CONTENT)
    fd = os.open(path, os.O_RDWR)

    async def main():
        f = AsyncFile(fd, "r+b", owns_fd)
        await f.write_at(0, b"AB")
        data = await f.read()
        await f.close()
        return data

    assert run(main()) == b"AB23456789"
    # The AsyncFile's own handle is closed by now, so a reused number would be closed too.
    assert fd_is_open(fd) == (not owns_fd)
    if not owns_fd:
        assert os.pread(fd, 10, 0) == b"AB23456789"
        os.close(fd)


def test_descriptor_defaults(run, make_file):
    path = make_file(CONTENT)
    fd = os.open(path, os.O_RDONLY)

    async def main():
        f = AsyncFile(fd)
        data = await f.read(4), await f.tell()
        await f.close()
        return data

    try:
        assert run(main()) == (b"0123", 4)
        assert fd_is_open(fd)
    finally:
        os.close(fd)


@pytest.mark.parametrize(
    "mode, expected",
    [
        ("rb", (0, CONTENT)),
        ("ab", (10, CONTENT + b"AB")),
        # By descriptor 'w' wins over 'a': the file is truncated.
        ("wa", (0, b"AB")),
        ("wb", (0, b"AB")),
    ],
)
def test_descriptor_modes(run, make_file, mode, expected):
    path = make_file(CONTENT)
    fd = os.open(path, os.O_RDWR)

    async def main():
        # By descriptor 'w' truncates too: as the file's first request.
        f = AsyncFile(fd, mode)
        tell = await f.tell()
        if mode != "rb":
            await f.write(b"AB")
        await f.close()
        return tell, pathlib.Path(path).read_bytes()

    try:
        assert run(main()) == expected
    finally:
        os.close(fd)


@pytest.mark.parametrize("owns_fd", [False, True])
def test_descriptor_with_x_fails_to_reopen(run, make_file, owns_fd):
    fd = os.open(make_file(CONTENT), os.O_RDWR)

    async def main():
        with pytest.raises(FileExistsError) as e:
            AsyncFile(fd, "xb", owns_fd)
        return e.value.args, e.value.filename, e.value.winerror

    # The file is the descriptor's, not a name of the caller's: no filename.
    assert run(main()) == ((errno.EEXIST, "Failed to reopen fd with OVERLAPPED flag"), None, 80)
    assert fd_is_open(fd) == (not owns_fd)  # owned: closed even though the open failed
    if not owns_fd:
        os.close(fd)


@pytest.mark.parametrize("owns_fd", [False, True])
def test_descriptor_of_read_only_file_is_read(run, immutable_file, owns_fd):
    fd = os.open(immutable_file, os.O_RDONLY)

    async def main():
        f = AsyncFile(fd, "rb", owns_fd)
        data = await f.read()
        await f.close()
        return data

    # The descriptor's own open file serves it: nothing asks for write access.
    assert run(main()) == b"immutable"
    assert fd_is_open(fd) == (not owns_fd)
    if not owns_fd:
        os.close(fd)


@pytest.mark.parametrize("owns_fd", [False, True])
def test_descriptor_without_path_is_duplicated(run, make_file, owns_fd):
    path = make_file(CONTENT)
    fd = os.open(path, os.O_RDONLY)
    os.unlink(path)  # no final path any more: the descriptor is duplicated instead

    async def main():
        f = AsyncFile(fd, "rb", owns_fd)
        data = await f.read_at(2, 3)
        await f.close()
        return data

    assert run(main()) == b"234"
    assert fd_is_open(fd) == (not owns_fd)
    if not owns_fd:
        os.close(fd)


@pytest.mark.parametrize("fd", [-1, 987654])
def test_invalid_descriptor(run, fd):
    async def main():
        with pytest.raises(OSError) as e:
            AsyncFile(fd)
        return type(e.value), e.value.args, e.value.filename, e.value.winerror

    assert run(main()) == (OSError, (errno.EBADF, "Failed to get handle from fd"), None, 6)


def test_append_position_starts_at_end(run, make_file):
    path = make_file(CONTENT)

    async def main():
        f = AsyncFile(path, "a")
        start = await f.tell()
        await f.write(b"xyz")
        end = await f.tell()
        await f.close()
        return start, end

    assert run(main()) == (10, 13)


def test_relative_paths_use_the_working_directory(run, tmp_path, monkeypatch):
    (tmp_path / "rel.bin").write_bytes(CONTENT)
    monkeypatch.chdir(tmp_path)

    async def main():
        f = AsyncFile("rel.bin")
        data = await f.read()
        await f.close()
        return data

    assert run(main()) == CONTENT


def test_non_ascii_path(run, tmp_path):
    path = tmp_path / "données-ß-日本.bin"
    path.write_bytes(CONTENT)

    async def main():
        f = AsyncFile(str(path))
        data = await f.read()
        await f.close()
        return data

    assert run(main()) == CONTENT
