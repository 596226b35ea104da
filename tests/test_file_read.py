"""read, read_at and readinto, on both loops and both completion paths."""

import array
import asyncio
import errno
import mmap
import os
import textwrap

import pytest

from _quorvelin import AsyncFile

from conftest import play, run_python

CONTENT = b"0123456789"


# Each case: a list of calls made one after another on a fresh 10-byte file, and
# what each awaited call gives (an exception is shown as (class, message)).
READ_CASES = {
    "read-all-then-empty": (
        [("read",), ("tell",), ("read",), ("tell",)],
        [CONTENT, 10, b"", 10],
    ),
    "read-zero": ([("read", 0), ("tell",)], [b"", 0]),
    "read-past-end": ([("seek", 8), ("read", 100), ("tell",)], [8, b"89", 10]),
    "negative-size-reads-all": ([("read", -5), ("tell",)], [CONTENT, 10]),
    "read-after-seek-past-end": ([("seek", 100), ("read", 4), ("tell",)], [100, b"", 100]),
    "read-at-keeps-position": ([("read_at", 4, 3), ("tell",)], [b"456", 0]),
    "read-at-to-end": ([("read_at", 3), ("read_at", 3, -1)], [b"3456789", b"3456789"]),
    "read-at-end-and-beyond": ([("read_at", 10, 5), ("read_at", 50, 5)], [b"", b""]),
    "read-at-negative-offset": (
        [("read_at", -1, 5), ("tell",)],
        [(ValueError, "negative offset not allowed"), 0],
    ),
    "read-and-read-at-mix": (
        [("read", 3), ("read_at", 0, 2), ("read", 3), ("tell",)],
        [b"012", b"01", b"345", 6],
    ),
}


@pytest.mark.parametrize("case", READ_CASES)
def test_read_cases(run, make_file, completion, case):
    calls, expected = READ_CASES[case]
    path = make_file(CONTENT)

    async def main():
        f = AsyncFile(path)
        results = await play(f, calls)
        await f.close()
        return results

    with completion.route(path):
        assert run(main()) == expected


def test_back_to_back_reads_get_consecutive_ranges(run, make_file, completion):
    path = make_file(CONTENT)

    async def main():
        f = AsyncFile(path)
        first, second = f.read(4), f.read(4)
        position = await f.tell()
        results = await asyncio.gather(first, second)
        await f.close()
        return position, results

    with completion.route(path):
        assert run(main()) == (8, [b"0123", b"4567"])


def test_second_read_completing_first_still_gets_the_later_range(run, make_file, hooks):
    path = make_file(CONTENT)

    async def main():
        f = AsyncFile(path)
        with hooks.stall(path, count=1):
            first = f.read(4)  # held by the I/O layer
            second = f.read(4)  # completes while the first one waits
            assert await second == b"4567"
            assert not first.done()
        assert await first == b"0123"
        await f.close()

    run(main())


def test_reads_see_what_another_writer_appended(run, make_file, completion):
    # A log follower: the size is the file's now, not the one it had at open.
    path = make_file(CONTENT)

    async def main():
        f = AsyncFile(path)
        first = await f.read()
        with open(path, "ab") as other:
            other.write(b"appended elsewhere")
        results = (first, await f.read(), await f.read_at(8, 100), await f.read_at(10, 5),
                   await f.read_at(20), await f.seek(0, 2))
        await f.close()
        return results

    with completion.route(path):
        assert run(main()) == (CONTENT, b"appended elsewhere", b"89appended elsewhere",
                               b"appen", b"lsewhere", 28)


@pytest.mark.parametrize("offset", [10, 11, 1 << 40])
def test_reads_at_or_past_the_end_give_nothing(run, make_file, completion, offset):
    path = make_file(CONTENT)

    async def main():
        f = AsyncFile(path)
        await f.seek(offset)
        results = (await f.read(4), await f.read(), await f.readinto(bytearray(4)),
                   await f.read_at(offset, 4), await f.read_at(offset), await f.tell())
        await f.close()
        return results

    with completion.route(path):
        assert run(main()) == (b"", b"", 0, b"", b"", offset)


@pytest.mark.parametrize("size", [65536, 65537, 3 * 1024 * 1024 + 5])
def test_reads_around_the_pooled_buffer_size(run, make_file, completion, size):
    data = os.urandom(size)
    path = make_file(data)

    async def main():
        f = AsyncFile(path)
        whole = await f.read()
        part = await f.read_at(1, size - 2)
        await f.close()
        return whole, part

    with completion.route(path):
        assert run(main()) == (data, data[1:-1])


def test_reads_with_a_tiny_pooled_limit_use_buffers_of_their_own(run, make_file, config):
    config.configure({"buffer_size": 1})
    data = os.urandom(5000)
    path = make_file(data)

    async def main():
        f = AsyncFile(path)
        results = await asyncio.gather(f.read(1), f.read(2), f.read(), f.read_at(4999, 1))
        await f.close()
        return results

    assert run(main()) == [data[:1], data[1:3], data[3:], data[-1:]]


# ---------------------------------------------------------------- readinto


@pytest.mark.parametrize(
    "make_buffer, expected_count, expected_content",
    [
        (lambda: bytearray(), 0, b""),
        (lambda: bytearray(4), 4, b"0123"),
        (lambda: bytearray(16), 10, CONTENT + bytes(6)),
        (lambda: array.array("H", [0xFFFF] * 6), 10, CONTENT + b"\xff\xff"),
    ],
    ids=["empty", "shorter", "longer", "array"],
)
def test_readinto_fills_the_buffer(run, make_file, completion, make_buffer,
                                   expected_count, expected_content):
    path = make_file(CONTENT)

    async def main():
        f = AsyncFile(path)
        buffer = make_buffer()
        count = await f.readinto(buffer)
        position = await f.tell()
        await f.close()
        return count, bytes(buffer), position

    with completion.route(path):
        assert run(main()) == (expected_count, expected_content, expected_count)


def test_readinto_writes_straight_into_the_callers_memory(run, make_file, completion):
    path = make_file(CONTENT)

    async def main():
        f = AsyncFile(path)
        backing = bytearray(b"." * 20)
        window = memoryview(backing)[5:12]
        count = await f.readinto(window)
        rest = await f.readinto(memoryview(backing)[0:5])
        at_end = await f.readinto(bytearray(3))
        await f.close()
        return count, rest, at_end, bytes(backing)

    with completion.route(path):
        assert run(main()) == (7, 3, 0, b"789..0123456........")


@pytest.mark.parametrize(
    "make_buffer",
    [
        lambda: None,
        lambda: b"immutable",
        lambda: memoryview(b"x"),
        lambda: memoryview(bytearray(8)).toreadonly(),
        lambda: memoryview(bytearray(8))[::2],  # not contiguous
        lambda: "text",
        lambda: 42,
    ],
    ids=["none", "bytes", "view-of-bytes", "read-only-view", "strided-view", "str", "int"],
)
def test_readinto_needs_a_writable_contiguous_buffer(run, make_file, make_buffer):
    path = make_file(CONTENT)

    async def main():
        f = AsyncFile(path)
        future = f.readinto(make_buffer())
        with pytest.raises(ValueError, match=r"^readinto\(\) requires a writable buffer$"):
            await future
        position = await f.tell()
        await f.close()
        return position

    assert run(main()) == 0


def test_readinto_lets_go_of_the_buffer_before_its_result_arrives(run, make_file, completion):
    # A view still exported when the awaiting code resumes would make resizing
    # the caller's own buffer fail with BufferError.
    path = make_file(CONTENT)

    async def main():
        f = AsyncFile(path)
        buffer = bytearray(4)
        count = await f.readinto(buffer)
        buffer.extend(b"x")
        del buffer[:2]
        await f.close()
        return count, bytes(buffer)

    with completion.route(path):
        assert run(main()) == (4, b"23x")


def test_readinto_holds_the_buffer_while_the_read_is_pending(run, make_file, hooks):
    path = make_file(CONTENT)

    async def main():
        f = AsyncFile(path)
        buffer = bytearray(10)
        with hooks.stall(path, count=1):
            future = f.readinto(buffer)
            with pytest.raises(BufferError):
                buffer.extend(b"x")  # exported to the pending request
        assert await future == 10
        await f.close()
        return bytes(buffer)

    assert run(main()) == CONTENT


# ---------------------------------------------------------------- failures


def test_failed_request_reports_the_completion_status(run, make_file, hooks):
    path = make_file(CONTENT)

    async def main():
        f = AsyncFile(path)
        with hooks.fail(path, count=1, error="EIO"):
            with pytest.raises(OSError) as e:
                await f.read(4)
        # The failed read gives its range back.
        after = await f.tell(), await f.read(2)
        await f.close()
        return type(e.value), e.value.args, e.value.winerror, after

    # EIO, and STATUS_IO_DEVICE_ERROR (0xC0000185) as a signed 32-bit number.
    assert run(main()) == (OSError, (errno.EIO, "I/O operation failed"), -1073741435, (0, b"01"))


def test_short_transfer_gives_back_what_it_did_not_read(run, make_file, hooks):
    path = make_file(CONTENT)

    async def main():
        f = AsyncFile(path)
        with hooks.short(path, size=2):
            data = await f.read(6)
        position = await f.tell()
        following = await f.read(3)
        await f.close()
        return data, position, following

    assert run(main()) == (b"01", 2, b"234")


def test_a_read_reserved_after_a_short_one_keeps_its_range(run, make_file, hooks):
    # Concurrent reads get consecutive ranges; a short one cannot give back what
    # a later one already took, so its tail is skipped rather than read twice.
    path = make_file(CONTENT)

    async def main():
        f = AsyncFile(path)
        # Armed for the first read only, and left armed: disarming is a call that
        # lets go of the interpreter lock, and the short read could then complete
        # and give its range back before the second read is issued.
        hooks.arm(path, hooks.SHORT, 1)
        first = f.read(3)
        second = f.read(3)
        results = await first, await second, await f.tell()
        await f.close()
        return results

    assert run(main()) == (b"0", b"345", 6)


def test_file_shrunk_elsewhere_reads_what_is_left(run, make_file, completion):
    path = make_file(CONTENT)

    async def main():
        f = AsyncFile(path)
        os.truncate(path, 2)
        results = await f.read_at(5, 2), await f.read_at(0, 5), await f.read(), await f.tell()
        await f.close()
        return results

    with completion.route(path):
        assert run(main()) == (b"", b"01", b"01", 2)


def test_allocation_failure_fails_the_read_and_gives_the_range_back():
    code = textwrap.dedent(
        """
        import asyncio, os, resource, tempfile
        from _quorvelin import AsyncFile

        def vm_size():
            for line in open("/proc/self/status"):
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

        async def main():
            with tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, "sparse.bin")
                with open(path, "wb") as f:
                    f.write(b"head")
                    f.truncate(1 << 30)
                f = AsyncFile(path)
                assert await f.read(2) == b"he"  # the I/O machinery exists now
                limit = vm_size() + (512 << 20)  # room for small allocations and new thread arenas
                resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
                try:
                    await f.read()
                except MemoryError:
                    print("MemoryError")
                print(await f.tell(), await f.read(2))
                await f.close()

        asyncio.run(main())
        """
    )
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:2] == ["MemoryError", "2 b'ad'"]


def test_each_completion_path_is_the_one_named(run, make_file, completion):
    path = make_file(CONTENT)

    async def main():
        f = AsyncFile(path, "r+b")
        await f.read_at(0, 10)  # the file's pages are cached from here on
        futures = [f.read(4), f.read_at(0, 2), f.readinto(bytearray(3))]
        settled = [future.done() for future in futures]
        results = await asyncio.gather(*futures)
        await f.close()
        return settled, results

    expected_settled = [completion.kind == "inline"] * 3
    with completion.route(path):
        assert run(main()) == (expected_settled, [b"0123", b"01", 3])


@pytest.mark.parametrize(
    "call",
    [
        lambda f, big: f.read(),
        lambda f, big: f.readinto(big),
    ],
    ids=["read", "readinto"],
)
def test_requests_beyond_4_gib_minus_1_are_capped(run, tmp_path, hooks, call):
    path = tmp_path / "sparse.bin"
    with open(path, "wb") as out:
        out.write(b"head")
        out.truncate(5 << 30)  # sparse: costs no disk
    # Anonymous memory costs nothing until touched; the short transfer touches 4 bytes.
    # (Not closed here: a completed request's record keeps the view a while longer.)
    big = mmap.mmap(-1, 5 << 30)

    async def main():
        f = AsyncFile(str(path))
        with hooks.short(str(path), size=4):
            data = await call(f, big)
        position = await f.tell()
        await f.close()
        return data, position

    data, position = run(main())
    assert data in (b"head", 4)
    # The short request gave back the rest of its range.
    assert position == 4
