"""quorvelin.shutil against the builtin shutil on twin trees; chunks, progress and
cancellation of copies, tree copies, moves and removals."""

import asyncio
import functools
import os
import pathlib
import shutil
import subprocess
import sys
import threading
import types

import pytest

from conftest import mounted_tmpfs
from quorvelin import shutil as qshutil
from quorvelin._copying import CHUNK_SIZE

# Every entry of a twin tree carries these times, so that a copied time shows.
STAMP = 1_600_000_000_123_456_789


def stamp(root):
    for path in [*root.rglob("*"), root]:
        os.utime(path, ns=(STAMP, STAMP), follow_symlinks=False)


def make_tree(root):
    (root / "dir" / "sub").mkdir(parents=True)
    (root / "empty").mkdir()
    (root / "file").write_bytes(b"0123456789")
    (root / "zero").write_bytes(b"")
    (root / "dir" / "inner").write_bytes(b"inner")
    (root / "dir" / "sub" / "deep.bin").write_bytes(b"deep")
    (root / "big").write_bytes(bytes(range(251)) * 2500)
    (root / "exec").write_bytes(b"#!/bin/sh\n")
    os.chmod(root / "exec", 0o751)
    os.setxattr(root / "exec", "user.note", b"kept")
    (root / "link").symlink_to("file")
    (root / "dirlink").symlink_to("dir")
    (root / "dangling").symlink_to("nowhere")
    (root / "dir" / "uplink").symlink_to("../file")
    os.mkfifo(root / "fifo")
    stamp(root)


def snapshot(root):
    """Kind, data, permission bits, whether the times are the tree's and the
    extended attributes of everything under root (symbolic links not followed)."""
    tree = {}

    def visit(folder):
        with os.scandir(folder) as entries:
            for entry in sorted(entries, key=lambda e: e.name):
                info = entry.stat(follow_symlinks=False)
                name = os.path.relpath(entry.path, root)
                if entry.is_symlink():
                    tree[name] = ("link", os.readlink(entry.path), info.st_mtime_ns == STAMP)
                    continue
                shape = ((oct(info.st_mode & 0o7777), info.st_mtime_ns == STAMP,
                          sorted(os.listxattr(entry.path))))
                if entry.is_dir():
                    tree[name] = ("dir", *shape)
                    visit(entry.path)
                elif entry.is_file():
                    tree[name] = (open(entry.path, "rb").read(), *shape)
                else:
                    tree[name] = ("special", *shape)

    if root.exists():
        visit(root)
    return tree


def comparable(value, roots):
    """The value with each twin's root written as <name>, and its type kept."""
    if isinstance(value, BaseException):
        shown = value.args if isinstance(value, shutil.Error) else str(value)
        return (type(value), getattr(value, "errno", None),
                comparable(getattr(value, "filename", None), roots),
                comparable(getattr(value, "filename2", None), roots), comparable(shown, roots))
    if isinstance(value, (list, tuple)):
        return [comparable(item, roots) for item in value]
    if isinstance(value, (str, bytes, os.PathLike)):
        text = os.fsdecode(os.fspath(value)) if not isinstance(value, os.DirEntry) else value.path
        for name, root in roots.items():
            text = text.replace(str(root), f"<{name}>")
        return type(value).__name__, text
    if isinstance(value, types.TracebackType):
        return "traceback"
    if callable(value):
        return getattr(value, "__name__", repr(value))
    return value


class Twin:
    """An argument that differs between the builtin's call and ours."""

    def __init__(self, builtin, ours):
        self.values = {"os": builtin, "quorvelin": ours}


class Record:
    """An error handler recording its calls; each twin gets its own."""


def resolve(value, root, away, log, side, kind=str):
    """A name under the twin's root (under the other file system's with "@")."""
    if isinstance(value, Twin):
        return value.values[side]
    if value is Record:
        return lambda function, path, error: log.append((function, path, error))
    if isinstance(value, str):
        path = away / value[1:] if value.startswith("@") else root / value
        path = str(path) + ("/" if value.endswith("/") else "")
        return os.fsencode(path) if kind is bytes else kind(path)
    return value


def twin_outcomes(tmp_path, run, name, args, kwargs, away=None, kind=str):
    """Runs the builtin and ours on twin trees; returns both outcomes, comparable."""
    outcomes = []
    for side in ("os", "quorvelin"):
        root = tmp_path / side
        root.mkdir()
        make_tree(root)
        far = None
        if away is not None:
            far = away / side
            far.mkdir()
            (far / "there").mkdir()
        log = []
        positional = [resolve(a, root, far, log, side, kind) for a in args]
        named = {k: resolve(v, root, far, log, side) for k, v in kwargs.items()}
        roots = {"root": root} | ({"away": far} if far else {})
        try:
            if side == "os":
                result = getattr(shutil, name)(*positional, **named)
            else:
                result = run(getattr(qshutil, name)(*positional, **named))
        except Exception as e:
            result = e
        outcomes.append((comparable(result, roots), snapshot(root),
                         snapshot(far) if far else None, comparable(log, roots)))
    return outcomes


ignore_inner = shutil.ignore_patterns("*nner", "sub")

CASES = [
    ("copyfile", ["big", "copy"], {}),
    ("copyfile", ["zero", "copy"], {}),
    ("copyfile", ["file", "dir/inner"], {}),
    ("copyfile", ["file", "file"], {}),
    ("copyfile", ["file", "link"], {}),
    ("copyfile", ["link", "copy"], {"follow_symlinks": False}),
    ("copyfile", ["link", "copy"], {}),
    ("copyfile", ["dangling", "copy"], {}),
    ("copyfile", ["file", "dangling"], {}),
    ("copyfile", ["missing", "copy"], {}),
    ("copyfile", ["file", "dir"], {}),
    ("copyfile", ["file", "nodir/copy"], {}),
    ("copyfile", ["file", "nodir/"], {}),
    ("copyfile", ["dir", "copy"], {}),
    ("copyfile", ["fifo", "copy"], {}),
    ("copyfile", ["file", "fifo"], {}),
    ("copyfile", ["file", "file/below"], {}),
    ("copy", ["exec", "dir"], {}),
    ("copy", ["exec", "copy"], {}),
    ("copy", ["exec", "file"], {}),
    ("copy", ["link", "dir"], {"follow_symlinks": False}),
    ("copy", ["missing", "dir"], {}),
    ("copy2", ["exec", "dir"], {}),
    ("copy2", ["exec", "copy"], {}),
    ("copy2", ["big", "dirlink"], {}),
    ("copy2", ["link", "copy"], {"follow_symlinks": False}),
    ("copy2", ["dir/sub", "copy"], {}),
    ("copy2", ["file", "file"], {}),
    ("copymode", ["exec", "file"], {}),
    ("copymode", ["missing", "file"], {}),
    ("copymode", ["exec", "missing"], {}),
    ("copymode", ["link", "dangling"], {"follow_symlinks": False}),
    ("copystat", ["exec", "zero"], {}),
    ("copystat", ["dir", "zero"], {}),
    ("copystat", ["file", "missing"], {}),
    ("copystat", ["link", "dangling"], {"follow_symlinks": False}),
    ("copytree", ["dir", "copied"], {}),
    ("copytree", ["dir", "copied"], {"symlinks": True}),
    ("copytree", ["dir", "copied"], {"ignore": ignore_inner}),
    ("copytree", ["dir", "empty"], {}),
    ("copytree", ["dir", "empty"], {"dirs_exist_ok": True}),
    ("copytree", ["dir", "file/below"], {}),
    ("copytree", ["", "all"], {}),
    ("copytree", ["", "all"], {"symlinks": True}),
    ("copytree", ["", "all"], {"ignore_dangling_symlinks": True}),
    ("copytree", ["", "all"], {"copy_function": Twin(shutil.copy, qshutil.copy)}),
    ("copytree", ["", "all"], {"copy_function": Twin(shutil.copy, shutil.copy)}),
    ("copytree", ["missing", "copied"], {}),
    ("copytree", ["file", "copied"], {}),
    ("rmtree", ["dir"], {}),
    ("rmtree", [""], {}),
    ("rmtree", ["missing"], {}),
    ("rmtree", ["missing"], {"ignore_errors": True}),
    ("rmtree", ["missing"], {"onexc": Record}),
    ("rmtree", ["missing"], {"onerror": Record}),
    ("rmtree", ["dirlink"], {}),
    ("rmtree", ["dirlink"], {"onexc": Record}),
    ("rmtree", ["file"], {"onexc": Record}),
    ("rmtree", ["link"], {}),
    ("move", ["file", "moved"], {}),
    ("move", ["file", "dir"], {}),
    ("move", ["file", "dir/inner"], {}),
    ("move", ["dir", "empty"], {}),
    ("move", ["dir", "dir"], {}),
    ("move", ["dir", "dir/sub"], {}),
    ("move", ["dir", "moved/"], {}),
    ("move", ["link", "moved"], {}),
    ("move", ["file", "dirlink"], {}),
    ("move", ["dir/inner", "dir"], {}),
    ("move", ["missing", "moved"], {}),
    ("chown", ["file"], {"user": "root"}),
    ("chown", ["file"], {"group": 0}),
    ("chown", ["file"], {"user": 0, "group": "root"}),
    ("chown", ["file"], {}),
    ("chown", ["file"], {"user": "no-such-user-here"}),
    ("chown", ["file"], {"group": "no-such-group-here"}),
    ("chown", ["missing"], {"user": 0}),
]
# shutil.chown takes follow_symlinks from 3.13 on (quorvelin's on 3.12 too).
if sys.version_info >= (3, 13):
    CASES.append(("chown", ["link"], {"user": 0, "follow_symlinks": False}))


def case_id(case):
    name, args, kwargs = case
    return "-".join([name, *[a or "root" for a in args], *kwargs])


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_matches_builtin_shutil(run, tmp_path, case):
    name, args, kwargs = case
    outcomes = twin_outcomes(tmp_path, run, name, args, kwargs)
    assert outcomes[1] == outcomes[0]


ACROSS = [
    ("move", ["big", "@moved"], {}),
    ("move", ["exec", "@there"], {}),
    ("move", ["link", "@moved"], {}),
    ("move", ["dir", "@moved"], {}),
    ("move", ["dir", "@there"], {}),
    ("move", ["", "@moved"], {}),
    ("move", ["dir", "@moved"], {"copy_function": Twin(shutil.copy, qshutil.copy)}),
    ("move", ["exec", "@moved"], {"copy_function": Twin(shutil.copy, shutil.copy)}),
    ("copytree", ["", "@there"], {"dirs_exist_ok": True}),
    ("copy2", ["exec", "@there"], {}),
]


@pytest.mark.parametrize("case", ACROSS, ids=case_id)
def test_matches_builtin_shutil_across_file_systems(run, tmp_path, case):
    name, args, kwargs = case
    with mounted_tmpfs(tmp_path / "away", "64m") as away:
        outcomes = twin_outcomes(tmp_path, run, name, args, kwargs, away)
    assert outcomes[1] == outcomes[0]


@pytest.mark.parametrize("kind", [str, bytes, pathlib.Path])
@pytest.mark.parametrize("name, args", [
    ("copyfile", ["file", "copy"]), ("copy", ["file", "copy"]), ("copy", ["file", "dir"]),
    ("copy2", ["file", "dir"]), ("copytree", ["dir", "copied"]), ("move", ["file", "moved"]),
    ("move", ["file", "dir"]), ("move", ["dir", "dir"]),
])
def test_results_keep_the_argument_type(run, tmp_path, name, args, kind):
    outcomes = twin_outcomes(tmp_path, run, name, args, {}, kind=kind)
    assert outcomes[1] == outcomes[0]


def test_disk_usage_and_which_match_builtin(run, tmp_path):
    make_tree(tmp_path)
    usage = run(qshutil.disk_usage(tmp_path))
    assert type(usage) is type(shutil.disk_usage(tmp_path))
    assert usage.total == shutil.disk_usage(tmp_path).total
    with pytest.raises(FileNotFoundError) as caught:
        run(qshutil.disk_usage(tmp_path / "missing"))
    assert caught.value.filename == str(tmp_path / "missing")
    for cmd, path in [("exec", str(tmp_path)), ("file", str(tmp_path)), (b"exec", str(tmp_path)),
                      ("sh", None), ("no-such-command-here", None)]:
        assert run(qshutil.which(cmd, path=path)) == shutil.which(cmd, path=path)


def test_module_shows_only_its_api():
    names = [n for n in dir(qshutil) if not n.startswith("__")]
    assert sorted(names) == sorted(qshutil.__all__)
    for name in qshutil.__all__:
        # The exception classes are the builtin's own, so that except clauses match.
        assert getattr(qshutil, name).__doc__ or name.endswith("Error"), name
    assert qshutil.Error is shutil.Error and qshutil.SameFileError is shutil.SameFileError
    assert qshutil.rmtree.avoids_symlink_attacks


# --------------------------------------------------- chunks, progress, stops

def fill(path, size):
    """A file of `size` bytes written out (no holes), each MiB different."""
    block = bytearray(os.urandom(1 << 20))
    with open(path, "wb") as f:
        for index in range(size >> 20):
            block[:8] = index.to_bytes(8, "little")
            f.write(block)
        f.write(block[: size & ((1 << 20) - 1)])


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


@pytest.fixture
def roomy(tmp_path):
    """A 1 GiB tmpfs: room for a large file and its copy, in memory."""
    with mounted_tmpfs(tmp_path / "roomy", "1g") as mount:
        yield mount


@pytest.mark.parametrize("function", ["copyfile", "copy", "copy2"])
@pytest.mark.parametrize("size", [0, 1, CHUNK_SIZE - 1, CHUNK_SIZE, CHUNK_SIZE + 1,
                                  3 * CHUNK_SIZE + 5])
def test_progress_grows_and_ends_at_the_total(run, tmp_path, function, size):
    fill(tmp_path / "src", size)
    calls = []
    run(getattr(qshutil, function)(tmp_path / "src", tmp_path / "dst",
                                  progress=lambda copied, total: calls.append((copied, total))))
    assert (tmp_path / "dst").read_bytes() == (tmp_path / "src").read_bytes()
    assert calls[-1] == (size, size)
    assert all(total == size for _, total in calls)
    copied = [c for c, _ in calls]
    assert copied == sorted(set(copied))
    # Chunks are what a cancellation waits for: none may be larger than one.
    assert all(b - a <= CHUNK_SIZE for a, b in zip([0, *copied], copied))


def test_progress_for_a_file_of_unknown_size(run, tmp_path):
    calls = []
    run(qshutil.copyfile("/proc/self/status", tmp_path / "dst",
                         progress=lambda copied, total: calls.append((copied, total))))
    size = len((tmp_path / "dst").read_bytes())
    assert size > 0 and calls[-1] == (size, size)


def test_progress_is_called_on_the_loop_thread(run, tmp_path):
    fill(tmp_path / "src", 2 * CHUNK_SIZE + 1)
    threads = set()
    run(qshutil.copy2(tmp_path / "src", tmp_path / "dst",
                      progress=lambda c, t: threads.add(threading.get_ident())))
    assert threads == {threading.get_ident()}


BIG = 256 << 20


@pytest.mark.parametrize("when", ["first-progress", "start"])
@pytest.mark.parametrize("stop", ["cancel", "progress-raises"])
@pytest.mark.parametrize("destination", ["new", "existing"])
@pytest.mark.parametrize("function", ["copyfile", "copy2"])
def test_copy_stopped_midway(run, roomy, function, destination, stop, when):
    """A stopped copy removes the file it made; a file that was there (truncated
    at the open, as the builtin does) stays, the same file, empty."""
    src, dst = roomy / "src", roomy / "dst"
    fill(src, BIG)
    if destination == "existing":
        dst.write_bytes(b"old" * 1000)
        os.link(dst, roomy / "alias")
    before = open_descriptors()
    calls = []

    async def main():
        def progress(copied, total):
            calls.append((copied, total))
            if stop == "cancel":
                task.cancel()
            else:
                raise KeyError("stop")

        task = asyncio.ensure_future(getattr(qshutil, function)(src, dst, progress=progress))
        if when == "start":
            await asyncio.sleep(0)
            task.cancel()
        with pytest.raises(asyncio.CancelledError if stop == "cancel" or when == "start"
                           else KeyError):
            await task

    run(main())
    assert calls == ([] if when == "start" else [(CHUNK_SIZE, BIG)])
    if destination == "existing":
        assert dst.stat().st_size == 0 and os.path.samefile(dst, roomy / "alias")
    else:
        assert not dst.exists()
    assert open_descriptors() == before


def test_copy_of_a_link_stopped_removes_the_link(run, tmp_path):
    (tmp_path / "link").symlink_to("somewhere")

    async def main():
        task = asyncio.ensure_future(
            qshutil.copy2(tmp_path / "link", tmp_path / "copy", follow_symlinks=False))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(main())
    assert not os.path.lexists(tmp_path / "copy")


def make_nest(root):
    """Small files around one large one, in two levels."""
    (root / "a" / "b").mkdir(parents=True)
    for folder in (root, root / "a", root / "a" / "b"):
        for index in range(5):
            (folder / f"small{index}").write_bytes(os.urandom(1000 + index))
    fill(root / "a" / "big", BIG)


def cancel_at_big(task_holder, calls):
    def progress(copied, total):
        calls.append((copied, total))
        if total == BIG:
            task_holder[0].cancel()
    return progress


def assert_complete_files_only(src, dst):
    """Each file under dst is whole; the large one never arrived."""
    for path in dst.rglob("*"):
        if path.is_file():
            assert path.read_bytes() == (src / path.relative_to(dst)).read_bytes(), path
    assert not (dst / "a" / "big").exists()


def test_copytree_cancelled_midway_leaves_complete_files(run, roomy):
    src, dst = roomy / "src", roomy / "dst"
    make_nest(src)
    calls = []
    holder = []
    before = open_descriptors()

    async def main():
        copy = functools.partial(qshutil.copy2, progress=cancel_at_big(holder, calls))
        holder.append(asyncio.ensure_future(qshutil.copytree(src, dst, copy_function=copy)))
        with pytest.raises(asyncio.CancelledError):
            await holder[0]

    run(main())
    assert calls[-1] == (CHUNK_SIZE, BIG)
    assert_complete_files_only(src, dst)
    assert open_descriptors() == before


def test_move_across_file_systems_cancelled_keeps_the_source(run, tmp_path, roomy):
    src, dst = tmp_path / "src", roomy / "dst"
    make_nest(src)
    source_before = snapshot(src)
    calls = []
    holder = []

    async def main():
        copy = functools.partial(qshutil.copy2, progress=cancel_at_big(holder, calls))
        holder.append(asyncio.ensure_future(qshutil.move(src, dst, copy_function=copy)))
        with pytest.raises(asyncio.CancelledError):
            await holder[0]

    run(main())
    assert calls[-1] == (CHUNK_SIZE, BIG)
    assert snapshot(src) == source_before
    assert_complete_files_only(src, dst)


def test_move_of_a_large_file_across_file_systems(run, tmp_path, roomy):
    fill(tmp_path / "src", 3 * CHUNK_SIZE + 7)
    data = (tmp_path / "src").read_bytes()
    calls = []
    copy = functools.partial(qshutil.copy2, progress=lambda c, t: calls.append(c))
    assert run(qshutil.move(tmp_path / "src", roomy / "dst", copy)) == roomy / "dst"
    assert (roomy / "dst").read_bytes() == data and not (tmp_path / "src").exists()
    assert calls[-1] == len(data)


def count_entries(root):
    return sum(len(dirs) + len(files) for _, dirs, files in os.walk(root))


def test_rmtree_cancelled_removes_nothing_more(run, tmp_path):
    top = tmp_path / "top"
    for folder in ("a", "b", "c"):
        (top / folder).mkdir(parents=True)
        for index in range(50):
            (top / folder / f"f{index}").write_bytes(b"x")
    stuck = top / "b" / "stuck"
    stuck.write_bytes(b"")
    if subprocess.run(["chattr", "+i", stuck], capture_output=True).returncode != 0:
        pytest.skip("chattr +i is not available on this file system")
    try:
        async def main():
            loop = asyncio.get_running_loop()
            seen = []

            async def cancel_removal():
                removal.cancel()
                for _ in range(10):
                    await asyncio.sleep(0)

            def onexc(function, path, error):
                if not seen:
                    asyncio.run_coroutine_threadsafe(cancel_removal(), loop).result()
                    seen.append(count_entries(top))

            removal = asyncio.ensure_future(qshutil.rmtree(top, onexc=onexc))
            with pytest.raises(asyncio.CancelledError):
                await removal
            return seen

        seen = run(main())
        assert seen == [count_entries(top)] and seen[0] > 1
    finally:
        subprocess.run(["chattr", "-i", stuck], check=True)


@pytest.mark.parametrize("name", ["dir", "missing", "dirlink"])
def test_rmtree_relative_to_a_directory_descriptor(run, tmp_path, name):
    outcomes = []
    for side, remove in (("os", shutil.rmtree), ("quorvelin", qshutil.rmtree)):
        root = tmp_path / side
        root.mkdir()
        make_tree(root)
        log = []
        descriptor = os.open(root, os.O_RDONLY)
        try:
            result = remove(name, dir_fd=descriptor, onexc=lambda *call: log.append(call))
            if side == "quorvelin":
                result = run(result)
        finally:
            os.close(descriptor)
        outcomes.append((result, snapshot(root), comparable(log, {"root": root})))
    assert outcomes[1] == outcomes[0]


def test_rmtree_removes_links_without_following_them(run, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "precious").write_bytes(b"keep")
    top = tmp_path / "top"
    (top / "deeper").mkdir(parents=True)
    (top / "deeper" / "dirlink").symlink_to(outside)
    (top / "filelink").symlink_to(outside / "precious")
    run(qshutil.rmtree(top))
    assert (outside / "precious").read_bytes() == b"keep" and not top.exists()


# ------------------------------------------------ nothing on the loop's thread

_watch = {"thread": None, "events": []}


def _audit(event, args):
    if _watch["thread"] == threading.get_ident() and (event == "open" or event.startswith("os.")):
        _watch["events"].append(event)


sys.addaudithook(_audit)


@pytest.mark.parametrize("name, args", [
    ("copyfile", ["big", "copy"]), ("copy", ["exec", "dir"]), ("copy2", ["exec", "dir"]),
    ("copymode", ["exec", "file"]), ("copystat", ["exec", "file"]),
    ("copytree", ["", "all"]), ("rmtree", ["dir"]), ("move", ["file", "dir"]),
    ("move", ["dir", "@moved"]), ("move", ["exec", "@moved"]), ("disk_usage", ["dir"]),
    ("chown", ["file", 0, 0]), ("which", ["exec", os.F_OK, "dir"]),
])
def test_no_file_system_call_on_the_loop_thread(run, tmp_path, name, args):
    root = tmp_path / "tree"
    root.mkdir()
    make_tree(root)
    with mounted_tmpfs(tmp_path / "away", "16m") as away:
        resolved = [resolve(a, root, away, [], "quorvelin") for a in args]

        async def main():
            _watch["thread"] = threading.get_ident()
            try:
                try:
                    await getattr(qshutil, name)(*resolved)
                except shutil.Error:
                    pass  # copytree of the fifo: the error list is not the point here
            finally:
                _watch["thread"] = None

        _watch["events"] = []
        run(main())
    assert _watch["events"] == []
