"""The kinds of file an AsyncFile serves: regular files and block devices. FIFOs,
sockets, character devices and folders are refused at open, at once (a FIFO
without a writer must not hold the loop up in open(2)), by path and by descriptor."""

import contextlib
import errno
import os
import shutil
import socket
import subprocess

import pytest

from _quorvelin import AsyncFile

# ESPIPE: a kind with no file positions, as Linux says of pread on it; the Win32
# code the layer gives it, ERROR_SEEK_ON_DEVICE, is the winerror.
NO_POSITIONS = errno.ESPIPE
KIND_TEXT = "Not a regular file or block device"


@contextlib.contextmanager
def special_path(kind, tmp_path):
    """A path naming a file of the kind."""
    if kind == "fifo":
        path = tmp_path / "fifo"
        os.mkfifo(path)
        yield str(path)
    elif kind == "socket":
        path = tmp_path / "socket"
        with socket.socket(socket.AF_UNIX) as listening:
            listening.bind(str(path))
            listening.listen()
            yield str(path)
    else:
        yield kind


BY_PATH = [
    ("fifo", "rb"),
    ("fifo", "wb"),  # a non-blocking open for writing fails (ENXIO) while nobody reads
    ("fifo", "r+b"),
    ("socket", "rb"),
    ("socket", "wb"),
    ("/dev/zero", "rb"),
    ("/dev/null", "wb"),
    ("/dev/null", "ab"),
]


@pytest.mark.parametrize("kind, mode", BY_PATH)
def test_unserved_kinds_are_refused_by_path(run, tmp_path, kind, mode):
    with special_path(kind, tmp_path) as path:

        async def main():
            with pytest.raises(OSError) as e:
                AsyncFile(path, mode)
            return e.value

        e = run(main())
    assert type(e) is OSError
    assert (e.errno, e.strerror, e.filename, e.winerror) == (NO_POSITIONS, KIND_TEXT, path, 132)


def test_a_folder_is_refused_by_path(run, tmp_path):
    async def main():
        with pytest.raises(OSError) as e:
            AsyncFile(str(tmp_path), "rb")
        return e.value

    e = run(main())
    assert type(e) is IsADirectoryError
    assert (e.errno, e.filename, e.winerror) == (errno.EISDIR, str(tmp_path), 5)


@contextlib.contextmanager
def special_descriptor(kind, tmp_path):
    """A descriptor of the kind; the other ends stay open meanwhile."""
    if kind in ("pipe_read_end", "pipe_write_end"):
        r, w = os.pipe()
        fd, other = (r, w) if kind == "pipe_read_end" else (w, r)
        try:
            yield fd
        finally:
            os.close(other)
    elif kind == "socket":
        a, b = socket.socketpair()
        with a, b:
            yield os.dup(a.fileno())
    elif kind == "fifo":
        path = tmp_path / "fifo"
        os.mkfifo(path)
        yield os.open(path, os.O_RDWR | os.O_NONBLOCK)
    elif kind == "folder":
        yield os.open(tmp_path, os.O_RDONLY)
    else:
        yield os.open(kind, os.O_RDWR)


# kind -> (exception class, errno)
BY_DESCRIPTOR = {
    "pipe_read_end": (OSError, NO_POSITIONS),
    "pipe_write_end": (OSError, NO_POSITIONS),
    "socket": (OSError, NO_POSITIONS),
    "fifo": (OSError, NO_POSITIONS),
    "/dev/zero": (OSError, NO_POSITIONS),
    "/dev/null": (OSError, NO_POSITIONS),
    "folder": (IsADirectoryError, errno.EISDIR),
}


def is_open(fd):
    try:
        os.fstat(fd)
        return True
    except OSError:
        return False


@pytest.mark.parametrize("owns_fd", [False, True])
@pytest.mark.parametrize("kind", BY_DESCRIPTOR)
def test_unserved_kinds_are_refused_by_descriptor(run, tmp_path, kind, owns_fd):
    with special_descriptor(kind, tmp_path) as fd:

        async def main():
            with pytest.raises(OSError) as e:
                AsyncFile(fd, "r+b", owns_fd)
            return e.value

        e = run(main())
        # A refused open closes a descriptor it was given, as any failed open does.
        still_open = is_open(fd)
        if still_open:
            os.close(fd)
    assert (type(e), e.errno) == BY_DESCRIPTOR[kind]
    assert e.strerror == KIND_TEXT
    assert still_open != owns_fd


@pytest.mark.parametrize("buffer_size", [65536, 8], ids=["one chunk", "many chunks"])
def test_proc_files_are_read_although_their_size_is_zero(run, config, buffer_size):
    # Read until a read finds nothing: the reported size (0) is not the content's.
    # /proc/filesystems stays the same between reads and is longer than 64 bytes
    # whatever the command line that runs the tests.
    config.configure({"buffer_size": buffer_size})

    async def main():
        f = AsyncFile("/proc/filesystems", "rb")
        whole = await f.read()
        again = await f.read_at(0)
        rest = await f.read()
        await f.close()
        return whole, again, rest

    with open("/proc/filesystems", "rb") as builtin:
        expected = builtin.read()
    assert len(expected) > 8
    assert run(main()) == (expected, expected, b"")


@pytest.fixture
def loop_device(tmp_path):
    """A block device over a file of 64 KiB of known bytes (losetup)."""
    if os.geteuid() != 0 or shutil.which("losetup") is None:
        pytest.skip("block devices need root and losetup")
    backing = tmp_path / "disk.img"
    content = bytes(range(256)) * 256
    backing.write_bytes(content)
    made = subprocess.run(["losetup", "--find", "--show", str(backing)],
                          capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip(f"losetup cannot attach a loop device here: {made.stderr.strip()}")
    device = made.stdout.strip()
    try:
        yield device, content
    finally:
        subprocess.run(["losetup", "--detach", device], check=True)


def test_a_block_device_serves_its_whole_size(run, loop_device):
    device, content = loop_device

    async def main():
        f = AsyncFile(device, "r+b")
        whole = await f.read()
        end = await f.seek(0, 2)
        tail = await f.read_at(len(content) - 3, 10)
        await f.write_at(0, b"XY")
        head = await f.read_at(0, 4)
        await f.write_at(0, content[:2])
        await f.close()
        return whole, end, tail, head

    whole, end, tail, head = run(main())
    assert whole == content
    assert end == len(content)
    assert tail == content[-3:]
    assert head == b"XY" + content[2:4]
