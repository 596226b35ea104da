"""write and write_at, on both loops and both completion paths."""

import array
import asyncio
import errno
import mmap
import os
import pathlib
import textwrap

import pytest

from _quorvelin import AsyncFile

from conftest import run_python

INT64_MAX = 2**63 - 1


async def size_and_position(f):
    position = await f.tell()
    size = await f.seek(0, 2)
    await f.seek(position)
    return size, position


def test_empty_write_changes_nothing(run, make_file, completion):
    path = make_file(b"abc")

    async def main():
        f = AsyncFile(path, "r+b")
        await f.seek(1)
        results = await f.write(b""), await f.write_at(10, b""), await size_and_position(f)
        await f.close()
        return results

    with completion.route(path):
        assert run(main()) == (0, 0, (3, 1))
    assert pathlib.Path(path).read_bytes() == b"abc"


def test_write_then_write_at_beyond_the_end_leaves_a_zero_gap(run, tmp_path, completion):
    path = str(tmp_path / "gap.bin")
    pathlib.Path(path).touch()

    async def main():
        f = AsyncFile(path, "w")
        counts = await f.write(b"hello"), await f.write_at(100, b"end")
        state = await size_and_position(f)
        await f.close()
        return counts, state

    with completion.route(path):
        assert run(main()) == ((5, 3), (103, 5))
    assert pathlib.Path(path).read_bytes() == b"hello" + bytes(95) + b"end"


def test_gap_reads_back_as_zeros_through_the_same_file(run, tmp_path, completion):
    path = str(tmp_path / "gap.bin")
    pathlib.Path(path).touch()

    async def main():
        f = AsyncFile(path, "w+")
        await f.write_at(4096 * 3, b"x")
        data = await f.read_at(0, 4096 * 3 + 1)
        await f.close()
        return data

    with completion.route(path):
        assert run(main()) == bytes(4096 * 3) + b"x"


def test_concurrent_appends_land_one_after_another(run, make_file, completion):
    path = make_file(b"start|")
    chunks = [f"chunk{i:03d}|".encode() * (i % 7 + 1) for i in range(50)]

    async def main():
        f = AsyncFile(path, "ab")
        counts = await asyncio.gather(*(f.write(c) for c in chunks))
        state = await size_and_position(f)
        await f.close()
        return counts, state

    total = 6 + sum(map(len, chunks))
    with completion.route(path):
        assert run(main()) == ([len(c) for c in chunks], (total, total))
    assert pathlib.Path(path).read_bytes() == b"start|" + b"".join(chunks)


def test_concurrent_plain_writes_get_consecutive_ranges(run, tmp_path, completion):
    path = str(tmp_path / "seq.bin")
    pathlib.Path(path).touch()
    chunks = [os.urandom(1000 + i) for i in range(40)]

    async def main():
        f = AsyncFile(path, "wb")
        await asyncio.gather(*(f.write(c) for c in chunks))
        state = await size_and_position(f)
        await f.close()
        return state

    total = sum(map(len, chunks))
    with completion.route(path):
        assert run(main()) == (total, total)
    assert pathlib.Path(path).read_bytes() == b"".join(chunks)


def test_data_is_copied_before_write_returns(run, tmp_path, completion):
    path = str(tmp_path / "copy.bin")
    pathlib.Path(path).touch()

    async def main():
        f = AsyncFile(path, "wb")
        data = bytearray(b"original")
        future = f.write(data)
        data[:] = b"CHANGED!"
        data.extend(b"grown")  # the caller's buffer is no longer exported
        count = await future
        await f.close()
        return count

    with completion.route(path):
        assert run(main()) == 8
    assert pathlib.Path(path).read_bytes() == b"original"


@pytest.mark.parametrize(
    "data, expected",
    [
        (memoryview(b"0123456789")[2:6], b"2345"),
        (array.array("I", [1, 2]), array.array("I", [1, 2]).tobytes()),
        (bytearray(b"ba"), b"ba"),
    ],
    ids=["memoryview-slice", "array", "bytearray"],
)
def test_any_contiguous_buffer_can_be_written(run, tmp_path, completion, data, expected):
    path = str(tmp_path / "buf.bin")
    pathlib.Path(path).touch()

    async def main():
        f = AsyncFile(path, "wb")
        count = await f.write(data)
        await f.close()
        return count

    with completion.route(path):
        assert run(main()) == len(expected)
    assert pathlib.Path(path).read_bytes() == expected


@pytest.mark.parametrize("size", [65536, 65537, 2 * 1024 * 1024 + 3])
def test_writes_around_the_pooled_buffer_size(run, tmp_path, completion, size):
    path = str(tmp_path / "big.bin")
    pathlib.Path(path).touch()
    data = os.urandom(size)

    async def main():
        f = AsyncFile(path, "w+b")
        counts = await f.write(data), await f.write_at(size, data[:7])
        back = await f.read_at(0, size + 7)
        await f.close()
        return counts, back

    with completion.route(path):
        assert run(main()) == ((size, 7), data + data[:7])


def test_write_on_read_only_file_gives_its_range_back(run, make_file, completion):
    path = make_file(b"0123")

    async def main():
        f = AsyncFile(path, "rb")
        with pytest.raises(OSError) as e:
            await f.write(b"abcdef")
        state = await size_and_position(f)
        await f.close()
        return type(e.value), e.value.args, e.value.winerror, state

    with completion.route(path):
        assert run(main()) == (OSError, (errno.EBADF, "WriteFile failed"), 5, (4, 0))
    assert pathlib.Path(path).read_bytes() == b"0123"


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda f: f.write_at(0, b"x"), ValueError, "write_at() does not support append mode"),
        (lambda f: f.write_at(-1, b"x"), ValueError, "offset must be non-negative"),
        (lambda f: f.write_at(-1, "not a buffer"), ValueError, "offset must be non-negative"),
    ],
)
def test_refusals_raised_at_the_call_in_append_mode(run, make_file, call, error, message):
    path = make_file(b"abc")

    async def main():
        f = AsyncFile(path, "ab")
        with pytest.raises(error) as e:
            call(f)
        await f.close()
        return str(e.value)

    assert run(main()) == message
    assert pathlib.Path(path).read_bytes() == b"abc"


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda f: f.write("text"), TypeError),
        (lambda f: f.write(12), TypeError),
        (lambda f: f.write(data=b"x"), TypeError),  # the argument has no keyword name
        (lambda f: f.write(memoryview(b"abcd")[::2]), BufferError),
        (lambda f: f.write_at(0, "text"), TypeError),
        (lambda f: f.write_at(1.0, b"x"), TypeError),
        (lambda f: f.write_at(2**63, b"x"), TypeError),
    ],
)
def test_arguments_refused_at_the_call(run, make_file, call, error):
    path = make_file(b"abc")

    async def main():
        f = AsyncFile(path, "r+b")
        with pytest.raises(error):
            call(f)
        await f.close()

    run(main())


def test_write_at_by_keyword_and_at_the_largest_offset(run, make_file):
    path = make_file(b"abc")

    async def main():
        f = AsyncFile(path, "r+b")
        counts = await f.write_at(offset=1, data=b"Z"), await f.write_at(INT64_MAX, b"")
        await f.close()
        return counts

    assert run(main()) == (1, 0)
    assert pathlib.Path(path).read_bytes() == b"aZc"


# As os.pwrite and the builtin's files: the system refuses a range ending past
# the largest offset with EINVAL.
@pytest.mark.parametrize(
    "call",
    [
        lambda f: f.write(b"xyz"),
        lambda f: f.write_at(INT64_MAX, b"x"),
        lambda f: f.write_at(INT64_MAX - 2, b"xyz"),
    ],
    ids=["write", "write_at-largest", "write_at-across-largest"],
)
def test_write_past_the_largest_offset_fails_without_moving(run, make_file, call):
    path = make_file(b"abc")

    async def main():
        f = AsyncFile(path, "r+b")
        await f.seek(INT64_MAX - 1)
        with pytest.raises(OSError) as e:
            await call(f)
        state = await size_and_position(f)
        await f.close()
        return e.value, state

    error, state = run(main())
    assert (type(error), error.errno, error.strerror) == (OSError, errno.EINVAL, "WriteFile failed")
    assert state == (3, INT64_MAX - 1)


def test_data_longer_than_4_gib_minus_1_is_refused_at_the_call(run, make_file):
    path = make_file(b"abc")
    # Anonymous mappings cost nothing until touched, and the refusal touches nothing.
    with mmap.mmap(-1, 2**32) as big:
        view = memoryview(big)

        async def main():
            f = AsyncFile(path, "r+b")
            errors = []
            for call in (lambda: f.write(view), lambda: f.write_at(0, view)):
                with pytest.raises(OverflowError) as e:
                    call()
                errors.append(str(e.value))
            state = await size_and_position(f)
            await f.close()
            return errors, state

        try:
            assert run(main()) == (["write buffer exceeds 4 GiB - 1"] * 2, (3, 0))
        finally:
            view.release()


def test_failed_write_completion(run, make_file, hooks):
    path = make_file(b"abc")

    async def main():
        f = AsyncFile(path, "r+b")
        with hooks.fail(path, count=1, error="ENOSPC", kind="write"):
            with pytest.raises(OSError) as e:
                await f.write(b"xyz")
        state = await size_and_position(f)
        await f.close()
        return type(e.value), e.value.args, e.value.winerror, state

    # ENOSPC, and STATUS_DISK_FULL (0xC000007F) as a signed 32-bit number; the range
    # is given back.
    assert run(main()) == (OSError, (errno.ENOSPC, "I/O operation failed"), -1073741697, (3, 0))


def test_allocation_failure_fails_the_write_and_reserves_nothing():
    code = textwrap.dedent(
        """
        import asyncio, mmap, os, resource, tempfile
        from _quorvelin import AsyncFile

        def vm_size():
            for line in open("/proc/self/status"):
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

        async def main():
            with tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, "f.bin")
                f = AsyncFile(path, "w+b")
                assert await f.write(b"head") == 4  # the I/O machinery exists now
                data = mmap.mmap(-1, 1 << 30)  # untouched: costs nothing
                limit = vm_size() + (512 << 20)  # room for small allocations and new thread arenas
                resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
                try:
                    await f.write(data)
                except MemoryError:
                    print("MemoryError")
                print(await f.tell(), await f.seek(0, 2), await f.read_at(0, 10))
                await f.close()

        asyncio.run(main())
        """
    )
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:2] == ["MemoryError", "4 4 b'head'"]


@pytest.mark.parametrize("kind", ["bytes", "bytearray", "memoryview"])
@pytest.mark.parametrize("size", [100, 3 << 20], ids=["small", "large"])
def test_written_data_is_what_the_call_saw(run, make_file, hooks, kind, size):
    # Large bytes are written from their own memory, everything else from a copy:
    # either way a buffer changed or dropped after the call does not change the file.
    path = make_file(b"")
    original = os.urandom(size)

    async def main():
        f = AsyncFile(path, "wb")
        data = {"bytes": lambda: bytes(original), "bytearray": lambda: bytearray(original),
                "memoryview": lambda: memoryview(bytearray(original))}[kind]()
        with hooks.stall(path, kind="write"):
            write = f.write(data)
            if kind != "bytes":
                data[:4] = b"XXXX"
            if kind == "bytearray":
                data.extend(b"more")  # no export outlives the call
            del data
            hooks.release_all()
            written = await write
        await f.close()
        return written

    assert run(main()) == size
    assert pathlib.Path(path).read_bytes() == original
