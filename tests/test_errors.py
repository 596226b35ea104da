"""The OSError every failure raises or delivers: the class Python picks from errno,
the errno, the caller's path in filename, the Win32 code or NTSTATUS in winerror."""

import errno
import os
import pathlib

import pytest

from _quorvelin import AsyncFile

CONTENT = b"0123456789"

# NTSTATUS values as signed 32-bit numbers.
STATUS_CANCELLED = -1073741536
STATUS_ACCESS_DENIED = -1073741790
STATUS_DISK_FULL = -1073741697
STATUS_IO_DEVICE_ERROR = -1073741435
STATUS_FILE_TOO_LARGE = -1073739516
STATUS_UNSUCCESSFUL = -1073741823


def shown(e):
    return type(e), e.errno, e.filename, e.winerror


def prepare_open(tmp_path, case):
    """(path, mode) of an open-by-path case; the file system is set up for it."""
    folder = tmp_path / "d"
    folder.mkdir()
    (folder / "file.bin").write_bytes(CONTENT)
    os.symlink("loop-b", folder / "loop-a")
    os.symlink("loop-a", folder / "loop-b")
    return {
        "missing file": (folder / "missing.bin", "rb"),
        "missing folder on the way": (folder / "no-dir" / "f.bin", "wb"),
        "file on the way": (folder / "file.bin" / "f.bin", "rb"),
        "folder for reading": (folder, "rb"),
        "folder for writing": (folder, "wb"),
        "x on an existing file": (folder / "file.bin", "xb"),
        "name too long": (folder / ("n" * 256), "rb"),
        "link loop": (folder / "loop-a", "rb"),
    }[case]


# case: class, errno, winerror (filename: the path as given)
OPEN_BY_PATH = {
    "missing file": (FileNotFoundError, errno.ENOENT, 2),
    "missing folder on the way": (FileNotFoundError, errno.ENOENT, 3),
    "file on the way": (NotADirectoryError, errno.ENOTDIR, 3),
    "folder for reading": (IsADirectoryError, errno.EISDIR, 5),
    "folder for writing": (IsADirectoryError, errno.EISDIR, 5),
    "x on an existing file": (FileExistsError, errno.EEXIST, 80),
    "name too long": (OSError, errno.ENAMETOOLONG, 206),
    "link loop": (OSError, errno.ELOOP, 1921),
}

# How the caller names the path, and what filename then holds (as for open()).
FORMS = {
    "str": (str, str),
    "bytes": (os.fsencode, os.fsencode),
    "pathlib": (lambda p: p, str),
}


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("case", OPEN_BY_PATH)
def test_open_by_path(run, tmp_path, case, form):
    path, mode = prepare_open(tmp_path, case)
    given, filename = FORMS[form]

    async def main():
        with pytest.raises(OSError) as e:
            AsyncFile(given(path), mode)
        return e.value

    e = run(main())
    cls, code, winerror = OPEN_BY_PATH[case]
    assert shown(e) == (cls, code, filename(path), winerror)
    assert type(e.filename) is type(filename(path))


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("case", ["missing file", "missing folder on the way",
                                  "x on an existing file"])
def test_text_reads_as_builtin_opens(run, tmp_path, case, form):
    path, mode = prepare_open(tmp_path, case)
    given = FORMS[form][0](path)

    async def main():
        with pytest.raises(OSError) as e:
            AsyncFile(given, mode)
        return e.value

    with pytest.raises(OSError) as builtin:
        open(given, mode)
    e = run(main())
    assert (type(e), e.args, e.filename, str(e)) == (
        type(builtin.value), builtin.value.args, builtin.value.filename, str(builtin.value))


def test_missing_path_of_509_bytes_of_non_ascii_characters(run, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    path = "日" * 84 + "/" + "日" * 84 + "/" + "日"  # 3-byte characters
    assert len(path.encode()) == 509

    async def main():
        with pytest.raises(OSError) as e:
            AsyncFile(path)
        return e.value

    e = run(main())
    assert shown(e) == (FileNotFoundError, errno.ENOENT, path, 3)
    assert str(e) == f"[Errno 2] No such file or directory: {path!r}"


# ---------------------------------------------------------------- by descriptor


def test_open_by_descriptor(run, make_file):
    path = make_file(CONTENT)
    fd = os.open(path, os.O_RDWR)

    async def main():
        errors = []
        for args in [(-1,), (987654,), (fd, "xb")]:
            with pytest.raises(OSError) as e:
                AsyncFile(*args)
            errors.append(shown(e.value))
        return errors

    try:
        assert run(main()) == [
            (OSError, errno.EBADF, None, 6),
            (OSError, errno.EBADF, None, 6),
            # A descriptor's file exists: it cannot be created exclusively.
            (FileExistsError, errno.EEXIST, None, 80),
        ]
    finally:
        os.close(fd)


# ---------------------------------------------------------------- requests


async def failing_request(path, mode, call):
    f = AsyncFile(path, mode)
    try:
        with pytest.raises(OSError) as e:
            await call(f)
        return shown(e.value), e.value.strerror
    finally:
        await f.close()


# case: mode, fault (errno name, transfers) or None, call, outcome
REQUESTS = {
    "read fails with EIO": ("rb", ("EIO", "read"), lambda f: f.read(4),
                            ((OSError, errno.EIO, None, STATUS_IO_DEVICE_ERROR),
                             "I/O operation failed")),
    "read fails with EACCES": ("rb", ("EACCES", "read"), lambda f: f.read_at(0, 4),
                               ((PermissionError, errno.EACCES, None, STATUS_ACCESS_DENIED),
                                "I/O operation failed")),
    # A real ENODATA is a failure, never taken for the end of the file.
    "read fails with ENODATA": ("rb", ("ENODATA", "read"), lambda f: f.read_at(0, 4),
                                ((OSError, errno.ENODATA, None, STATUS_UNSUCCESSFUL),
                                 "I/O operation failed")),
    "write fails with ENOSPC": ("r+b", ("ENOSPC", "write"), lambda f: f.write(b"x"),
                                ((OSError, errno.ENOSPC, None, STATUS_DISK_FULL),
                                 "I/O operation failed")),
    "write fails with EFBIG": ("r+b", ("EFBIG", "write"), lambda f: f.write_at(3, b"x"),
                               ((OSError, errno.EFBIG, None, STATUS_FILE_TOO_LARGE),
                                "I/O operation failed")),
    # Refused at issue, before any fault applies.
    "write on a read-only file": ("rb", None, lambda f: f.write(b"x"),
                                  ((OSError, errno.EBADF, None, 5), "WriteFile failed")),
    "read on a write-only file": ("ab", None, lambda f: f.read_at(0, 1),
                                  ((OSError, errno.EBADF, None, 5), "ReadFile failed")),
    "truncate on a read-only file": ("rb", None, lambda f: f.truncate(1),
                                     ((OSError, errno.EBADF, None, 5), "SetEndOfFile failed")),
    "flush on a read-only file": ("rb", None, lambda f: f.flush(),
                                  ((OSError, errno.EBADF, None, 5), "FlushFileBuffers failed")),
}


@pytest.mark.parametrize("case", REQUESTS)
def test_request_failures(run, make_file, hooks, completion, case):
    path = make_file(CONTENT)
    mode, fault, call, expected = REQUESTS[case]
    if fault is None:
        with completion.route(path):
            assert run(failing_request(path, mode, call)) == expected
        return
    # Armed first, the failure takes the request before the routing does.
    error, kind = fault
    with hooks.fail(path, error=error, kind=kind), completion.route(path):
        assert run(failing_request(path, mode, call)) == expected


def test_cancelled_request(run, make_file, hooks):
    path = make_file(CONTENT)

    async def main():
        f = AsyncFile(path)
        with hooks.stall(path):
            read = f.read(4)
            await f.close()
        with pytest.raises(OSError) as e:
            await read
        return shown(e.value), str(e.value)

    assert run(main()) == ((OSError, errno.ECANCELED, None, STATUS_CANCELLED),
                           "[Errno 125] I/O operation failed")


def test_real_disk_full(run, small_tmpfs, completion):
    path = str(small_tmpfs / "big.bin")
    pathlib.Path(path).touch()

    async def main():
        f = AsyncFile(path, "r+b")
        try:
            with pytest.raises(OSError) as e:
                await f.write(b"x" * (256 * 1024))
            return shown(e.value), e.value.strerror, e.value.characters_written
        finally:
            await f.close()

    # The device takes what it has room for: the failure says how much that was.
    with completion.route(path):
        assert run(main()) == ((OSError, errno.ENOSPC, None, STATUS_DISK_FULL),
                               "I/O operation failed (65536 of 262144 bytes written)", 65536)
    assert os.path.getsize(path) == 65536
