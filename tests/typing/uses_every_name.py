"""Uses every public name of quorvelin and _quorvelin; checked by mypy --strict (and
pyright) in `make test`, never run. reveal-free: wrong types fail the check through
the annotations below."""

import asyncio
import os

import _quorvelin
import quorvelin
import pathlib

from quorvelin import (
    AsyncFile,
    AsyncStream,
    AsyncTextFile,
    AsyncTextStream,
    Opening,
    OpenBinaryMode,
    OpenTextMode,
    Path,
    WrappedFile,
)


async def binary(path: str) -> None:
    opening: Opening[AsyncFile] = quorvelin.open(path, "rb")
    f: AsyncFile = await opening
    data: bytes = await f.read()
    data = await f.read(10)
    data = await f.read_at(0, 4)
    future: asyncio.Future[bytes] = f.read_at(0)
    data = await future
    count: int = await f.readinto(bytearray(8))
    line: bytes = await f.readline()
    lines: list[bytes] = await f.readlines(100)
    async for line in f:
        pass
    position: int = await f.seek(0, os.SEEK_END)
    position = await f.tell()
    info: os.stat_result = await f.stat()
    size: int = await f.size()
    fd: int = f.fileno()
    flags: tuple[bool, bool, bool, bool] = (f.readable(), f.writable(), f.seekable(), f.closed)
    name: str = f.mode
    await f.flush()
    await f.fsync()
    await f.fdatasync()
    peeked: bytes = await f.peek()
    data = await f.read1(3)
    data = await f.readall()
    count = await f.readinto1(bytearray(2))
    tty: bool = f.isatty()
    await f.close()
    async with quorvelin.open(path, "r+b", buffering=0, closefd=True) as g:
        written: int = await g.write(b"x")
        written = await g.write_at(0, memoryview(b"y"))
        new_size: int = await g.truncate(1)
        new_size = await g.truncate()
        await g.writelines([b"a", bytearray(b"b")])
        await g.aclose()
    async with quorvelin.AsyncFile(path) as h, quorvelin.AsyncFile(3, "rb", owns_fd=False):
        data = await h.read()
    print(data, count, line, lines, position, info, size, fd, flags, name, written, peeked,
          tty, new_size)


async def text(path: os.PathLike[str]) -> None:
    f: AsyncTextFile = await quorvelin.open(path, "r+", encoding="utf-8", errors="replace",
                                            newline="")
    chars: str = await f.read()
    line: str = await f.readline(3)
    lines: list[str] = await f.readlines()
    async for line in f:
        pass
    count: int = await f.write("text")
    await f.writelines(["a\n", "b\n"])
    cookie: int = await f.tell()
    cookie = await f.seek(cookie)
    buffer: AsyncFile = f.buffer
    names = (f.name, f.mode, f.encoding, f.errors, f.newlines, f.line_buffering, f.closed)
    flags = (f.readable(), f.writable(), f.seekable(), f.fileno())
    truncated: int = await f.truncate()
    await f.flush()
    await f.fsync()
    info: os.stat_result = await f.stat()
    size: int = await f.size()
    await f.close()
    async with quorvelin.open(path) as default:
        chars = await default.read()
    print(chars, line, lines, count, cookie, buffer, names, flags, info, size, truncated)


async def any_mode(path: bytes, mode: str) -> None:
    async with quorvelin.open(path, mode) as f:
        if isinstance(f, AsyncTextFile):
            await f.write("text")
        else:
            await f.write(b"bytes")
    binary_mode: OpenBinaryMode = "rb+"
    text_mode: OpenTextMode = "wt"
    print(binary_mode, text_mode)


async def helpers(root: str) -> None:
    exists: bool = await quorvelin.os.exists(root)
    both = (await quorvelin.os.isfile(root), await quorvelin.os.isdir(root),
            await quorvelin.os.access(root, os.R_OK))
    info: os.stat_result = await quorvelin.os.stat(root)
    info = await quorvelin.os.lstat(root)
    size: int = await quorvelin.os.getsize(root)
    names: list[str] = await quorvelin.os.listdir(root)
    raw_names: list[bytes] = await quorvelin.os.listdir(os.fsencode(root))
    entries: list[os.DirEntry[str]] = await quorvelin.os.scandir(root)
    async with quorvelin.os.scandir(root) as listing:
        async for entry in listing:
            entry.name.upper()
    link: str = await quorvelin.os.readlink(root)
    mtime: float = await quorvelin.os.path.getmtime(root)
    real: str = await quorvelin.os.path.realpath(root)
    joined: str = quorvelin.os.path.join(root, "x")
    copied: pathlib.Path = await quorvelin.shutil.copyfile(root, pathlib.Path(root))
    moved = await quorvelin.shutil.copytree(root, f"{root}/t", dirs_exist_ok=True)
    await quorvelin.shutil.rmtree(f"{root}/t")
    print(link, mtime, real, joined, copied, moved)
    async for top, dirs, files in quorvelin.os.walk(root, topdown=False):
        print(top.upper(), dirs, files)
    await quorvelin.os.mkdir(f"{root}/a")
    await quorvelin.os.makedirs(f"{root}/b/c", exist_ok=True)
    await quorvelin.os.rename(f"{root}/a", f"{root}/d")
    await quorvelin.os.replace(f"{root}/d", f"{root}/e")
    await quorvelin.os.rmdir(f"{root}/e")
    await quorvelin.os.copyfile(f"{root}/x", f"{root}/y")
    await quorvelin.os.remove(f"{root}/x")
    await quorvelin.os.unlink(f"{root}/y")
    async with quorvelin.tempfile.NamedTemporaryFile() as temporary:
        await temporary.write(b"bytes")
    async with quorvelin.tempfile.NamedTemporaryFile("w+", encoding="utf-8") as text_file:
        await text_file.write("text")
    async with quorvelin.tempfile.TemporaryDirectory() as folder:
        folder.upper()
    spooled = await quorvelin.tempfile.SpooledTemporaryFile(max_size=10)
    await spooled.close()
    unnamed = await quorvelin.tempfile.TemporaryFile()
    await unnamed.close()
    descriptor, made = await quorvelin.tempfile.mkstemp()
    made_folder: str = await quorvelin.tempfile.mkdtemp()
    print(descriptor, made.upper(), made_folder)
    print(exists, both, info, size, names, raw_names, entries)


async def paths_streams_and_wrapping(root: str) -> None:
    p: Path = Path(root) / "file.txt"
    await p.write_text("text", encoding="utf-8")
    text_data: str = await p.read_text(encoding="utf-8")
    raw: bytes = await p.read_bytes()
    is_file: bool = await p.is_file()
    async for child in Path(root).iterdir():
        child.name.upper()
    async with p.open("rb") as opened:
        raw = await opened.read()
    stream: AsyncStream | AsyncFile = await quorvelin.open(0, "rb", closefd=False)
    await quorvelin.stdout.write("line\n")
    await quorvelin.stderr_bytes.write(b"bytes\n")
    text_stream: AsyncTextStream = quorvelin.stdin
    with open(root, "rb") as plain:
        wrapped: WrappedFile[bytes] = quorvelin.wrap(plain)
        raw = await wrapped.read()
    quorvelin.configure(io_worker_count=2)
    version: str = quorvelin.__version__
    print(text_data, raw, is_file, stream, text_stream, version)


def native() -> None:
    file: _quorvelin.AsyncFile = _quorvelin.AsyncFile("path", "rb")
    bytes_future: asyncio.Future[bytes] = file.read_at(0, 10)
    none_future: asyncio.Future[None] = file.close()
    file._close_impl()
    quorvelin.configure({"io_worker_count": 2})
    config: dict[str, object] = quorvelin.get_config()
    quorvelin.reset_config()
    info = quorvelin.get_backend_info()
    quorvelin.set_handle_pool_limits(1, 2)
    limits: tuple[int, int] = quorvelin.get_handle_pool_limits()
    quorvelin.drain_handle_pool()
    quorvelin.drain_buffer_pool()
    quorvelin.set_iocp_worker_count(2)
    quorvelin.set_worker_count(2)
    quorvelin.cleanup()
    print(bytes_future, none_future, config, info, limits)
