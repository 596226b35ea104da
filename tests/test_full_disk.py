"""Writes on a device that fills up: what landed is what the program is told,
and the position and the file's end never run past it, so no hole of NUL bytes
appears once there is room again."""

import asyncio
import errno
import os

import pytest

from _quorvelin import AsyncFile

from conftest import mounted_tmpfs

RECORD = 10 * 1024
FILLER = 32 * 1024  # taken from the device first, freed later


@pytest.fixture
def device(tmp_path):
    """A 128 KiB tmpfs holding a filler file: (folder, filler path)."""
    with mounted_tmpfs(tmp_path / "device", "128k") as mount:
        filler = mount / "filler.bin"
        filler.write_bytes(b"f" * FILLER)
        yield mount, filler


def record_bytes(number):
    return bytes([ord("A") + number % 26]) * RECORD


def landed(outcome, length):
    """Bytes a write's outcome says landed; a failure must say how many."""
    if isinstance(outcome, BaseException):
        assert isinstance(outcome, OSError) and outcome.errno == errno.ENOSPC, outcome
        assert 0 <= outcome.characters_written < length
        return outcome.characters_written
    assert outcome == length
    return length


def test_concurrent_writes_beyond_the_free_space_leave_no_hole(run, device):
    folder, filler = device
    path = folder / "data.bin"
    records = [record_bytes(n) for n in range(24)]  # 240 KiB into less than 96 KiB

    async def main():
        f = AsyncFile(str(path), "wb")
        try:
            outcomes = await asyncio.gather(*map(f.write, records), return_exceptions=True)
            position = await f.tell()
            size_on_disk = os.path.getsize(path)
            end_seen = await f.seek(0, os.SEEK_END)
            await f.seek(position)
            filler.unlink()
            after = await f.write(b"Z" * 100)
            return outcomes, position, size_on_disk, end_seen, after
        finally:
            await f.close()

    outcomes, position, size_on_disk, end_seen, after = run(main())
    counts = [landed(outcome, RECORD) for outcome in outcomes]
    assert 0 < counts.count(RECORD) < len(records)
    # The records were given consecutive ranges in issue order; what landed of
    # each sits at its own offset, and the file ends where the last of it does.
    expected = bytearray()
    for number, count in enumerate(counts):
        if count:
            start = number * RECORD
            expected[len(expected):start] = bytes(start - len(expected))
            expected[start:start + count] = records[number][:count]
    assert position == size_on_disk == end_seen == len(expected)
    assert after == 100
    assert path.read_bytes() == bytes(expected) + b"Z" * 100


@pytest.mark.parametrize("mode", ["wb", "ab"])
def test_a_write_larger_than_the_free_space_says_how_much_landed(run, device, mode):
    folder, filler = device
    path = folder / "data.bin"
    data = bytes(range(256)) * 512  # 128 KiB: more than the device has left

    async def main():
        f = AsyncFile(str(path), mode)
        try:
            with pytest.raises(OSError) as failure:
                await f.write(data)
            position = await f.tell()
            size_on_disk = os.path.getsize(path)
            filler.unlink()
            after = await f.write(b"Z" * 100)
            return failure.value, position, size_on_disk, after
        finally:
            await f.close()

    error, position, size_on_disk, after = run(main())
    written = error.characters_written
    assert (type(error), error.errno) == (OSError, errno.ENOSPC)
    assert 0 < written < len(data)
    assert error.strerror == f"I/O operation failed ({written} of {len(data)} bytes written)"
    assert position == size_on_disk == written
    assert after == 100
    assert path.read_bytes() == data[:written] + b"Z" * 100
