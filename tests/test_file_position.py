"""seek, tell, truncate and flush: futures that are settled when the call returns."""

import asyncio
import errno
import os
import pathlib

import pytest

from _quorvelin import AsyncFile

from conftest import play

INT64_MAX = 2**63 - 1
CONTENT = b"0123456789"

# Calls made one after another on a fresh 10-byte file opened "r+b", and what each gives.
POSITION_CASES = {
    "seek-forms": (
        [("seek", 0, 2), ("seek", -3, 2), ("seek", 2, 1), ("seek", 5, 0), ("seek", 5)],
        [10, 7, 9, 5, 5],
    ),
    "bad-whence-keeps-position": (
        [("seek", 4), ("seek", 0, 3), ("seek", 0, -1), ("tell",)],
        [4, (ValueError, "Invalid whence value"), (ValueError, "Invalid whence value"), 4],
    ),
    "negative-result-refused": (
        [("seek", 4), ("seek", -1, 0), ("seek", -5, 1), ("seek", -11, 2), ("tell",)],
        [4] + [(ValueError, "negative seek position")] * 3 + [4],
    ),
    "overflow-refused": (
        [("seek", INT64_MAX), ("seek", 1, 1), ("seek", INT64_MAX, 2), ("tell",)],
        [INT64_MAX] + [(OverflowError, "seek position exceeds INT64_MAX")] * 2 + [INT64_MAX],
    ),
    "seek-past-end-then-io": (
        [("seek", 100), ("read",), ("write", b"x"), ("seek", 0, 2), ("tell",)],
        [100, b"", 1, 101, 101],
    ),
    "truncate-pulls-position-back": (
        [("seek", 9), ("truncate", 4), ("tell",), ("seek", 0, 2), ("read_at", 0)],
        [9, None, 4, 4, b"0123"],
    ),
    "truncate-extends": (
        [("seek", 3), ("truncate", 20), ("tell",), ("seek", 0, 2), ("read_at", 8)],
        [3, None, 3, 20, b"89" + bytes(10)],
    ),
    "truncate-negative": (
        [("truncate", -1), ("seek", 0, 2)],
        [(ValueError, "negative size not allowed"), 10],
    ),
    "flush": ([("write", b"AB"), ("flush",), ("tell",)], [2, None, 2]),
}


@pytest.mark.parametrize("case", POSITION_CASES)
def test_position_cases(run, make_file, case):
    calls, expected = POSITION_CASES[case]
    path = make_file(CONTENT)

    async def main():
        f = AsyncFile(path, "r+b")
        results = await play(f, calls)
        await f.close()
        return results

    assert run(main()) == expected


def test_truncate_changes_the_file_on_disk(run, make_file):
    path = make_file(CONTENT)

    async def main():
        f = AsyncFile(path, "r+b")
        await f.truncate(3)
        shrunk = pathlib.Path(path).read_bytes()
        await f.truncate(6)
        await f.close()
        return shrunk

    assert run(main()) == b"012"
    assert pathlib.Path(path).read_bytes() == b"012\0\0\0"


def test_truncate_and_flush_are_requests_while_seek_and_tell_are_settled_at_once(
        run, make_file):
    # truncate and flush wait for the disk: never on the loop's thread.
    path = make_file(CONTENT)

    async def main():
        f = AsyncFile(path, "r+b")
        futures = [f.seek(1), f.tell(), f.truncate(5), f.flush(), f.seek(0, 7), f.truncate(-2)]
        done = [future.done() for future in futures]
        await asyncio.gather(*futures, return_exceptions=True)
        await f.close()
        return done

    assert run(main()) == [True, True, False, False, True, True]


def test_tell_counts_a_read_as_soon_as_it_is_issued(run, make_file, hooks):
    path = make_file(CONTENT)

    async def main():
        f = AsyncFile(path)
        with hooks.stall(path, count=1):
            read = f.read(4)
            position = await f.tell()
            pending = not read.done()
        data = await read
        await f.close()
        return position, pending, data

    assert run(main()) == (4, True, b"0123")


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda f: f.truncate(2), (errno.EBADF, "SetEndOfFile failed")),
        (lambda f: f.flush(), (errno.EBADF, "FlushFileBuffers failed")),
    ],
)
def test_read_only_file_cannot_be_truncated_or_flushed(run, make_file, call, expected):
    path = make_file(CONTENT)

    async def main():
        f = AsyncFile(path, "r")
        with pytest.raises(OSError) as e:
            await call(f)
        size = await f.seek(0, 2)
        await f.close()
        return type(e.value), e.value.args, e.value.winerror, size

    # Refused by the handle's access (ERROR_ACCESS_DENIED), as Linux refuses a
    # descriptor not open for writing.
    assert run(main()) == (OSError, expected, 5, 10)
    assert pathlib.Path(path).read_bytes() == CONTENT


@pytest.mark.parametrize(
    "call",
    [
        lambda f: f.truncate(),
        lambda f: f.seek(),
        lambda f: f.seek(1.5),
        lambda f: f.seek(0, 2**31),
        lambda f: f.truncate("1"),
    ],
)
def test_argument_types(run, make_file, call):
    path = make_file(CONTENT)

    async def main():
        f = AsyncFile(path, "r+b")
        with pytest.raises(TypeError):
            call(f)
        await f.close()

    run(main())


def test_flush_makes_writes_visible_to_other_readers(run, tmp_path):
    path = str(tmp_path / "f.bin")

    async def main():
        f = AsyncFile(path, "wb")
        await f.write(b"durable")
        await f.flush()
        seen = pathlib.Path(path).read_bytes()
        await f.close()
        return seen

    assert run(main()) == b"durable"
    assert os.path.getsize(path) == 7
