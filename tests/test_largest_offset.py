"""Transfers at the largest file offset (2**63 - 1), against os.pread, os.pwrite and
the builtin's unbuffered files on the same bytes. The files live on a tmpfs, whose
files may reach that size (ext4 refuses to seek so far)."""

import errno
import os

import pytest

import quorvelin
from _quorvelin import AsyncFile

from conftest import play

LARGEST = 2**63 - 1


class BuiltinFile:
    """The builtin's unbuffered file, with read_at/write_at as os.pread/os.pwrite."""

    def __init__(self, path):
        self.file = open(path, "r+b", buffering=0)
        fd = self.file.fileno()
        self.read_at = lambda offset, size: os.pread(fd, size, offset)
        self.write_at = lambda offset, data: os.pwrite(fd, data, offset)

    def __getattr__(self, name):
        return getattr(self.file, name)

    def size(self):
        return os.fstat(self.file.fileno()).st_size


# Exceptions show as (class, errno): the messages name different calls.
def builtin_play(f, calls):
    results = []
    for name, *args in calls:
        try:
            results.append(getattr(f, name)(*args))
        except Exception as e:
            results.append((type(e), getattr(e, "errno", None)))
    return results


async def quorvelin_play(f, calls):
    results = []
    for name, *args in calls:
        try:
            results.append(await getattr(f, name)(*args))
        except Exception as e:
            results.append((type(e), getattr(e, "errno", None)))
    return results


EINVAL = (OSError, errno.EINVAL)

# Calls made in turn on a file holding b"abc", and what each gives on both files. A
# range that would end past the largest offset is refused and moves nothing; one
# that ends there is an ordinary transfer.
EDGES = {
    "read(n) at the largest position": (
        [("seek", LARGEST), ("read", 1), ("read", 256 * 1024), ("read", 0), ("tell",)],
        [LARGEST, EINVAL, EINVAL, b"", LARGEST],
    ),
    "readinto at the largest position": (
        [("seek", LARGEST), ("readinto", bytearray(4)), ("readinto", bytearray()), ("tell",)],
        [LARGEST, EINVAL, 0, LARGEST],
    ),
    "read(n) ending at the largest offset": (
        [("seek", LARGEST - 1), ("read", 1), ("tell",), ("read", 2), ("tell",)],
        [LARGEST - 1, b"", LARGEST - 1, EINVAL, LARGEST - 1],
    ),
    "readline at the largest position": (
        [("seek", LARGEST), ("readline",), ("tell",)],
        [LARGEST, EINVAL, LARGEST],
    ),
    "read_at": (
        [("read_at", LARGEST, 1), ("read_at", LARGEST - 1, 2), ("read_at", LARGEST - 1, 1),
         ("read_at", LARGEST, 0), ("read_at", 1, 2)],
        [EINVAL, EINVAL, b"", b"", b"bc"],
    ),
    "write at the largest position": (
        [("seek", LARGEST), ("write", b"x"), ("write", b""), ("tell",), ("size",)],
        [LARGEST, EINVAL, 0, LARGEST, 3],
    ),
    "write ending at the largest offset": (
        [("seek", LARGEST - 1), ("write", b"xy"), ("write", b"z"), ("tell",), ("size",),
         ("read_at", LARGEST - 1, 1)],
        [LARGEST - 1, EINVAL, 1, LARGEST, LARGEST, b"z"],
    ),
    "write_at": (
        [("write_at", LARGEST, b"x"), ("write_at", LARGEST - 1, b"xy"), ("size",),
         ("write_at", LARGEST, b""), ("write_at", LARGEST - 2, b"xx"), ("size",),
         ("read_at", LARGEST - 2, 2), ("tell",)],
        [EINVAL, EINVAL, 3, 0, 2, LARGEST, b"xx", 0],
    ),
    "truncate to the largest size": (
        [("truncate", LARGEST), ("size",), ("read_at", LARGEST - 1, 1), ("seek", LARGEST),
         ("read", 1)],
        [LARGEST, LARGEST, b"\0", LARGEST, EINVAL],
    ),
}


@pytest.mark.parametrize("edge", EDGES)
def test_edges_match_the_builtin(run, small_tmpfs, edge):
    calls, expected = EDGES[edge]
    path = small_tmpfs / "file.bin"
    path.write_bytes(b"abc")
    builtin = BuiltinFile(path)
    try:
        assert builtin_play(builtin, calls) == expected
    finally:
        builtin.close()
    path.write_bytes(b"abc")

    async def main():
        async with quorvelin.open(path, "r+b", buffering=0) as f:
            return await quorvelin_play(f, calls)

    assert run(main()) == expected


# A read to the end reads what the file holds: nothing at or past its end, at the
# largest offset too, and for a file that reports no size its chunks stop there.
# (The builtin's read() fails there: it asks for a fixed chunk past the offset.)
@pytest.mark.parametrize("content", [b"", b"abc"], ids=["empty", "three-bytes"])
def test_read_to_the_end_at_the_largest_offsets(run, small_tmpfs, content):
    path = small_tmpfs / "file.bin"
    path.write_bytes(content)

    async def main():
        f = AsyncFile(str(path), "r+b")
        try:
            return await play(f, [
                ("seek", LARGEST), ("read",), ("read_at", LARGEST), ("read_at", LARGEST, -1),
                ("seek", LARGEST - 100), ("read",), ("tell",),
            ])
        finally:
            await f.close()

    assert run(main()) == [LARGEST, b"", b"", b"", LARGEST - 100, b"", LARGEST - 100]


def test_the_failure_is_the_systems_own(run, small_tmpfs):
    # The refusal is made before any request, in the words a refused request has.
    path = small_tmpfs / "file.bin"
    path.write_bytes(b"abc")

    async def main():
        f = AsyncFile(str(path), "r+b")
        errors = []
        try:
            for call in (lambda: f.read_at(LARGEST, 1), lambda: f.write_at(LARGEST, b"x")):
                with pytest.raises(OSError) as e:
                    await call()
                errors.append((type(e.value), e.value.errno, e.value.strerror, e.value.winerror))
        finally:
            await f.close()
        return errors

    assert run(main()) == [(OSError, errno.EINVAL, "ReadFile failed", 87),
                           (OSError, errno.EINVAL, "WriteFile failed", 87)]


# Lines and text are read in blocks at the position, as the builtin's buffered
# files read them: a block that would pass the largest offset is refused.
@pytest.mark.parametrize("mode, call", [
    ("rb", lambda f: f.readline()),
    ("rb", lambda f: f.readlines()),
    ("r", lambda f: f.read(1)),
    ("r", lambda f: f.readline()),
])
def test_lines_and_text_at_the_largest_position(run, small_tmpfs, mode, call):
    path = small_tmpfs / "file.bin"
    path.write_bytes(b"abc\n")
    with open(path, mode) as builtin:
        builtin.seek(LARGEST)
        with pytest.raises(OSError) as expected:
            call(builtin)

    async def main():
        async with quorvelin.open(path, mode) as f:
            await f.seek(LARGEST)
            with pytest.raises(OSError) as e:
                await call(f)
            return e.value.errno

    assert run(main()) == expected.value.errno == errno.EINVAL
