"""A file is opened once, by the name or descriptor given, with the access its mode asks.

Files the process may only read open for reading; a descriptor keeps its own
access (a mode asking for more is refused before anything is written or
truncated); a descriptor the package refuses stays the caller's; a name swapped
for a symlink after the open is never followed.
"""

import contextlib
import errno
import os
import subprocess
import sys
import tempfile
import textwrap

import pytest

import quorvelin
from _quorvelin import AsyncFile

from conftest import run_python

CONTENT = b"read-only content"


# ---------------------------------------------------------------- read-only files

@pytest.fixture
def read_only_mount(tmp_path):
    """A file on a tmpfs remounted read-only: no open for writing can succeed."""
    mount = tmp_path / "ro"
    mount.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(mount)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {done.stderr.strip()}")
    try:
        (mount / "f.bin").write_bytes(CONTENT)
        subprocess.run(["mount", "-o", "remount,ro", str(mount)], check=True)
        yield str(mount / "f.bin")
    finally:
        subprocess.run(["umount", str(mount)], check=True)


@pytest.fixture(params=["immutable", "read-only mount"])
def read_only_file(request, immutable_file, tmp_path):
    if request.param == "immutable":
        return immutable_file
    return request.getfixturevalue("read_only_mount")


async def read_every_way(path):
    """The content as each opener gives it: package binary and text, native by path and by
    descriptor (owned and lent)."""
    results = []
    async with quorvelin.open(path, "rb") as f:
        results.append(await f.read())
    async with quorvelin.open(path, "r", encoding="ascii") as f:
        results.append((await f.read()).encode())
    f = AsyncFile(path, "rb")
    results.append(await f.read())
    await f.close()
    for owns in (True, False):
        fd = os.open(path, os.O_RDONLY)
        f = AsyncFile(fd, "rb", owns)
        results.append(await f.read_at(0))
        await f.close()
        if not owns:
            os.close(fd)
    return results


def test_files_the_process_may_only_read_open_for_reading(run, read_only_file):
    expected = open(read_only_file, "rb").read()
    assert run(read_every_way(read_only_file)) == [expected] * 5


@pytest.fixture
def world_readable_file():
    """A 0444 file in a folder every user may enter (pytest's own are root's alone)."""
    with tempfile.TemporaryDirectory() as folder:
        os.chmod(folder, 0o755)
        path = os.path.join(folder, "f.bin")
        with open(path, "wb") as f:
            f.write(CONTENT)
        os.chmod(path, 0o444)
        yield path


def test_a_0444_file_opens_for_reading_as_a_normal_user(world_readable_file, way):
    path = world_readable_file
    code = textwrap.dedent(f"""
        import asyncio, os, sys
        import uvloop
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from test_file_access import read_every_way
        import encodings.ascii  # the standard library may lie where nobody may read
        os.setgid(65534)
        os.setuid(65534)
        for new_loop in (asyncio.new_event_loop, uvloop.new_event_loop):
            loop = new_loop()
            assert loop.run_until_complete(read_every_way({str(path)!r})) == [{CONTENT!r}] * 5
            loop.close()
        print("ok")
    """)
    done = run_python(code)
    assert done.returncode == 0 and done.stdout == "ok\n", done.stderr


# ---------------------------------------------------------------- descriptors' access

# (descriptor's open flags, mode) -> what the native file does with it: "ok", or the
# errno of its refusal at construction.
DESCRIPTOR_MODES = [
    (os.O_RDONLY, "rb", "ok"),
    (os.O_RDONLY, "wb", errno.EBADF),
    (os.O_RDONLY, "r+b", errno.EBADF),
    (os.O_RDONLY, "ab", errno.EBADF),
    (os.O_WRONLY, "rb", errno.EBADF),
    (os.O_WRONLY, "r+b", "ok"),
    (os.O_RDWR, "r+b", "ok"),
]


@pytest.mark.parametrize("owns_fd", [True, False], ids=["owned", "lent"])
@pytest.mark.parametrize("flags, mode, expected", DESCRIPTOR_MODES,
                         ids=[f"{'RDONLY WRONLY RDWR'.split()[f]}-{m}" for f, m, _ in
                              DESCRIPTOR_MODES])
def test_a_descriptor_serves_no_mode_beyond_its_access(run, make_file, flags, mode, expected,
                                                        owns_fd):
    path = make_file(CONTENT)
    fd = os.open(path, flags)

    async def main():
        try:
            f = AsyncFile(fd, mode, owns_fd)
        except OSError as e:
            return e.errno, e.strerror
        await f.close()
        return "ok"

    outcome = run(main())
    still_open = fd_is_open(fd)
    if still_open:
        os.close(fd)
    if expected == "ok":
        assert outcome == "ok"
    else:
        assert outcome == (expected, "Bad file descriptor")
    # Nothing was truncated or written, and a lent descriptor stays the caller's.
    assert open(path, "rb").read() == CONTENT
    assert still_open == (not owns_fd)


def test_writes_through_a_read_only_descriptor_fail(run, make_file):
    path = make_file(CONTENT)
    fd = os.open(path, os.O_RDONLY)

    async def main():
        f = AsyncFile(fd, "rb", True)
        results = []
        for call in (lambda: f.write_at(0, b"OOPS"), lambda: f.write(b"OOPS"),
                     lambda: f.truncate(0)):
            with pytest.raises(OSError) as e:
                await call()
            results.append(e.value.errno)
        await f.close()
        return results

    assert run(main()) == [errno.EBADF] * 3
    assert open(path, "rb").read() == CONTENT


def test_a_write_only_descriptor_writes_and_refuses_reads(run, make_file):
    path = make_file(CONTENT)

    async def main():
        async with quorvelin.open(path, "wb") as f:
            await f.write(b"new")
            with pytest.raises(OSError):
                await f.read()
        f = AsyncFile(os.open(path, os.O_WRONLY), "r+b", True)
        await f.write_at(3, b"er")
        with pytest.raises(OSError) as e:
            await f.read_at(0, 1)
        await f.close()
        return e.value.errno

    assert run(main()) == errno.EBADF
    assert open(path, "rb").read() == b"newer"


def fd_is_open(fd):
    try:
        os.fstat(fd)
        return True
    except OSError:
        return False


def refused_descriptor(kind, tmp_path, make_file):
    """A descriptor quorvelin.open refuses in mode "rb" (a folder, or no read access)."""
    if kind == "folder":
        return os.open(tmp_path, os.O_RDONLY)
    return os.open(make_file(CONTENT), os.O_WRONLY)


@pytest.mark.parametrize("closefd", [True, False])
@pytest.mark.parametrize("kind", ["folder", "write-only file"])
def test_a_refused_descriptor_stays_the_callers(run, tmp_path, make_file, kind, closefd):
    fd = refused_descriptor(kind, tmp_path, make_file)

    async def main():
        with pytest.raises(OSError):
            await quorvelin.open(fd, "rb", closefd=closefd)

    run(main())
    assert fd_is_open(fd)
    os.close(fd)


# ---------------------------------------------------------------- names swapped

# Waits for the name to be a new regular file, then swaps a symlink to the target in
# for it at once: the window between the open and any second use of the name.
SWAPPER = """
import os, stat, sys
victim, target = sys.argv[1], sys.argv[2]
link = victim + ".link"
while True:
    try:
        if not stat.S_ISREG(os.lstat(victim).st_mode):
            continue
        os.symlink(target, link)
        os.rename(link, victim)
    except FileNotFoundError:
        pass
    except FileExistsError:
        os.unlink(link)
"""


def test_a_name_swapped_for_a_symlink_is_never_written_through(run, tmp_path):
    victim, target = tmp_path / "victim", tmp_path / "target"
    target.write_bytes(CONTENT)
    swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, str(victim), str(target)])

    async def main():
        created = 0
        for _ in range(1000):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(victim)
            try:
                f = await quorvelin.open(victim, "xb")
            except FileExistsError:
                continue
            await f.write(b"MINE")
            await f.close()
            created += 1
        return created

    try:
        created = run(main())
    finally:
        swapper.kill()
        swapper.wait()
    assert created > 0
    assert target.read_bytes() == CONTENT

