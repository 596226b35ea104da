"""quorvelin.os against os, os.path, shutil and aiofiles.os on twin trees; its
scandir; quorvelin.tempfile."""

import asyncio
import contextlib
import errno
import inspect
import os
import shutil
import stat
import threading
import typing
from concurrent.futures import ThreadPoolExecutor

import aiofiles.os
import aiofiles.ospath
import pytest

import quorvelin
from conftest import LOOPS, RUN_TIMEOUT
from slow_fs import MountUnavailable, SlowFS

STANDARD = {
    "stat": os.stat, "lstat": os.lstat, "exists": os.path.exists, "isfile": os.path.isfile,
    "isdir": os.path.isdir, "getsize": os.path.getsize, "remove": os.remove,
    "unlink": os.unlink, "rename": os.rename, "replace": os.replace, "mkdir": os.mkdir,
    "makedirs": os.makedirs, "rmdir": os.rmdir, "listdir": os.listdir,
    "access": os.access, "copyfile": shutil.copyfile,
}


def make_tree(root):
    (root / "dir" / "sub").mkdir(parents=True)
    (root / "empty").mkdir()
    (root / "file").write_bytes(b"0123456789")
    (root / "dir" / "inner").write_bytes(b"inner")
    (root / "big").write_bytes(bytes(range(251)) * 6000)
    (root / "link").symlink_to("file")
    (root / "dangling").symlink_to("nowhere")
    os.mkfifo(root / "fifo")


def snapshot(root):
    tree = {}
    for path in sorted(root.rglob("*")):
        name = str(path.relative_to(root))
        if path.is_symlink():
            tree[name] = ("link", os.readlink(path))
        elif path.is_dir():
            tree[name] = "dir"
        elif path.is_file():
            tree[name] = path.read_bytes()
        else:
            tree[name] = "special"
    return tree


def comparable(value, root):
    if isinstance(value, os.stat_result):
        return (value.st_mode, value.st_size, value.st_nlink)
    if isinstance(value, list):
        return sorted(value)
    if isinstance(value, BaseException):
        return (type(value), getattr(value, "errno", None), str(value).replace(str(root), "<root>"))
    return str(value).replace(str(root), "<root>")


CASES = [
    ("stat", "file"), ("stat", "missing"), ("stat", "dangling"), ("stat", "file/below"),
    ("lstat", "link"), ("lstat", "missing"),
    ("exists", "file"), ("exists", "missing"), ("exists", "dangling"),
    ("isfile", "file"), ("isfile", "dir"), ("isfile", "link"), ("isfile", "missing"),
    ("isdir", "dir"), ("isdir", "file"), ("isdir", "missing"),
    ("getsize", "big"), ("getsize", "missing"),
    ("remove", "file"), ("remove", "missing"), ("remove", "dir"), ("unlink", "link"),
    ("unlink", "missing"),
    ("rename", "file", "renamed"), ("rename", "missing", "renamed"), ("rename", "file", "dir"),
    ("replace", "file", "dir/inner"), ("replace", "dir", "file"),
    ("mkdir", "new"), ("mkdir", "dir"), ("mkdir", "a/b"),
    ("makedirs", "a/b/c"), ("makedirs", "dir"), ("makedirs", "file/x"),
    ("rmdir", "empty"), ("rmdir", "dir"), ("rmdir", "missing"), ("rmdir", "file"),
    ("listdir", "dir"), ("listdir", "file"), ("listdir", "missing"),
    ("access", "file", os.R_OK), ("access", "missing", os.F_OK),
    ("copyfile", "big", "copy"), ("copyfile", "file", "dir/inner"), ("copyfile", "file", "file"),
    ("copyfile", "file", "link"), ("copyfile", "missing", "copy"), ("copyfile", "file", "dir"),
    ("copyfile", "file", "nodir/copy"), ("copyfile", "dir", "copy"), ("copyfile", "fifo", "copy"),
    ("copyfile", "empty", "copy"),
]


@pytest.mark.parametrize("case", CASES, ids=lambda case: "-".join(map(str, case)))
def test_helpers_match_os(run, tmp_path, case):
    name, *args = case
    roots = tmp_path / "os", tmp_path / "quorvelin"
    outcomes = []
    for root in roots:
        root.mkdir()
        make_tree(root)
        resolved = [str(root / a) if isinstance(a, str) else a for a in args]
        try:
            if root.name == "os":
                result = STANDARD[name](*resolved)
            else:
                result = run(getattr(quorvelin.os, name)(*resolved))
        except Exception as e:
            result = e
        outcomes.append((comparable(result, root), snapshot(root)))
    assert outcomes[1] == outcomes[0]


def test_copyfile_falls_back_when_the_kernel_cannot_copy(run, tmp_path):
    source = "/proc/self/mounts" if os.path.exists("/proc/self/mounts") else None
    if source is None:
        pytest.skip("no /proc")
    target = tmp_path / "copy"
    run(quorvelin.os.copyfile("/proc/version", target))
    assert target.read_bytes() == open("/proc/version", "rb").read()


def test_copyfile_keeps_a_symlink_when_asked(run, tmp_path):
    (tmp_path / "file").write_bytes(b"x")
    (tmp_path / "link").symlink_to("file")
    run(quorvelin.os.copyfile(tmp_path / "link", tmp_path / "copy", follow_symlinks=False))
    assert os.readlink(tmp_path / "copy") == "file"


@pytest.mark.parametrize("topdown", [True, False])
@pytest.mark.parametrize("followlinks", [True, False])
def test_walk_matches_os_walk(run, tmp_path, topdown, followlinks):
    make_tree(tmp_path)
    (tmp_path / "dir" / "sub" / "deep").mkdir()
    (tmp_path / "dirlink").symlink_to("dir")

    async def main():
        return [step async for step in quorvelin.os.walk(tmp_path, topdown, None, followlinks)]

    expected = list(os.walk(tmp_path, topdown, None, followlinks))
    assert [(r, sorted(d), sorted(f)) for r, d, f in run(main())] == [
        (r, sorted(d), sorted(f)) for r, d, f in expected]


def test_walk_prunes_and_reports_errors_as_os_walk(run, tmp_path):
    make_tree(tmp_path)
    (tmp_path / "skip").mkdir()
    (tmp_path / "skip" / "hidden").write_bytes(b"")

    def prune(steps):
        for root, dirs, files in steps:
            dirs[:] = [d for d in dirs if d != "skip"]
            yield root, sorted(dirs), sorted(files)

    async def main():
        errors = []
        missing = [s async for s in quorvelin.os.walk(tmp_path / "missing", onerror=errors.append)]
        steps = []
        async for root, dirs, files in quorvelin.os.walk(str(tmp_path)):
            dirs[:] = [d for d in dirs if d != "skip"]
            steps.append((root, sorted(dirs), sorted(files)))
        return missing, [type(e) for e in errors], steps

    assert run(main()) == ([], [FileNotFoundError], list(prune(os.walk(str(tmp_path)))))


def test_scandir_lists_entries(run, tmp_path):
    make_tree(tmp_path)

    async def main():
        entries = await quorvelin.os.scandir(tmp_path)
        return sorted((e.name, e.is_dir(), e.is_file()) for e in entries)

    with os.scandir(tmp_path) as entries:
        expected = sorted((e.name, e.is_dir(), e.is_file()) for e in entries)
    assert run(main()) == expected


@pytest.mark.parametrize("delete", [True, False])
@pytest.mark.parametrize("mode, data", [("w+b", b"bytes"), ("w+", "text"), ("wb", b"only")])
def test_named_temporary_file(run, tmp_path, mode, data, delete):
    async def main():
        async with quorvelin.tempfile.NamedTemporaryFile(
                mode, dir=tmp_path, prefix="pre", suffix=".suf", delete=delete) as f:
            await f.write(data)
            name = f.name
            assert os.path.basename(name).startswith("pre") and name.endswith(".suf")
            if f.readable():
                await f.seek(0)
                assert await f.read() == data
        assert f.closed
        return name

    name = run(main())
    assert os.path.exists(name) is not delete
    if not delete:
        assert open(name, "rb").read() == (data if isinstance(data, bytes) else data.encode())


@pytest.mark.parametrize("failing", [False, True])
def test_temporary_directory(run, tmp_path, failing):
    async def main():
        holder = {}
        try:
            async with quorvelin.tempfile.TemporaryDirectory(dir=tmp_path) as path:
                holder["path"] = path
                os.makedirs(os.path.join(path, "a", "b"))
                if failing:
                    raise KeyError
        except KeyError:
            pass
        return holder["path"]

    path = run(main())
    assert os.path.dirname(path) == str(tmp_path)
    assert not os.path.exists(path)


# ---------------------------------------------------------------- every call of os

@pytest.fixture
def on_loop(loop_kind):
    """``on_loop(coro)``: the coroutine's result on a new loop of the parametrized
    kind. quorvelin.os goes to the loop's executor, never to the native file, so
    the ``way`` axis does not apply."""

    def runner(coro):
        with asyncio.Runner(loop_factory=LOOPS[loop_kind]) as r:
            return r.run(asyncio.wait_for(coro, RUN_TIMEOUT))

    return runner


def outcome(call, *args, **kwargs):
    """What ``call`` gives: its result and the result's class, or its exception's
    class, errno, strerror and file names."""
    try:
        return returned(call(*args, **kwargs))
    except Exception as e:
        return raised(e)


async def awaited_outcome(call, *args, **kwargs):
    try:
        return returned(await call(*args, **kwargs))
    except Exception as e:
        return raised(e)


def returned(value):
    return "returned", type(value), value


def raised(error):
    if isinstance(error, OSError):
        return "raised", type(error), error.errno, error.strerror, error.filename, error.filename2
    return "raised", type(error), str(error)


class Text(str):
    """An argument passed as it is, not as a path under the tree's root."""


class Bytes(str):
    """A path under the root, given as bytes."""


class AsPath(str):
    """A path under the root, given as a pathlib.Path."""


class Fd(typing.NamedTuple):
    """A descriptor of a path under the root, open for the call."""
    name: str
    flags: int = os.O_RDONLY

    def __str__(self):
        return f"fd:{self.name}"


def resolve(arg, root, opened):
    if isinstance(arg, Text):
        return str(arg)
    if isinstance(arg, Bytes):
        return os.fsencode(root / arg)
    if isinstance(arg, AsPath):
        return root / arg
    if isinstance(arg, str):
        return str(root / arg)
    if isinstance(arg, Fd):
        opened.append(os.open(root / arg.name, arg.flags, 0o644))
        return opened[-1]
    return arg


# Times before this are ones a call set (utime); later ones are "recent".
PAST_NS = 10**18


def detailed_snapshot(root):
    """Every entry under root: kind, content or link, permissions, owner, links and
    (when set by a test) its modification time."""
    tree = {}
    for path in sorted(root.rglob("*")):
        st = path.lstat()
        if stat.S_ISLNK(st.st_mode):
            what = ("link", os.readlink(path).replace(str(root), "<root>"))
        elif stat.S_ISDIR(st.st_mode):
            what = "dir"
        elif stat.S_ISREG(st.st_mode):
            what = path.read_bytes()
        else:
            what = "special"
        mtime = st.st_mtime_ns if st.st_mtime_ns < PAST_NS else "recent"
        tree[str(path.relative_to(root))] = (
            what, stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid, st.st_nlink, mtime)
    return tree


def relative(value, root):
    """A result or outcome with root replaced, so twin trees compare equal."""
    if isinstance(value, os.stat_result):
        return value.st_mode, value.st_size, value.st_nlink, value.st_uid, value.st_gid
    if isinstance(value, os.statvfs_result):
        return value.f_bsize, value.f_namemax, value.f_flag
    if isinstance(value, list):
        return sorted(relative(v, root) for v in value)
    if isinstance(value, tuple):
        return tuple(relative(v, root) for v in value)
    if isinstance(value, str):
        return value.replace(str(root), "<root>")
    if isinstance(value, bytes):
        return value.replace(os.fsencode(root), b"<root>")
    return value


SENT = os.O_WRONLY | os.O_CREAT

CALLS = [
    ("stat", Fd("file")), ("stat", "link", {"follow_symlinks": False}),
    ("stat", Text("inner"), {"dir_fd": Fd("dir")}), ("lstat", Bytes("dangling")),
    ("access", "dangling", os.F_OK, {"follow_symlinks": False}),
    ("statvfs", "file"), ("statvfs", Fd("dir")), ("statvfs", "missing"),
    ("chmod", "file", 0o600), ("chmod", "dir", 0o700), ("chmod", "link", 0o640),
    ("chmod", "link", 0o640, {"follow_symlinks": False}), ("chmod", "dangling", 0o600),
    ("chmod", Fd("file"), 0o604), ("chmod", "missing", 0o600), ("chmod", "file", "rw"),
    ("chown", "file", 1234, 5678), ("chown", "file", -1, 42), ("chown", Fd("file"), 3, 4),
    ("chown", "link", 7, 8, {"follow_symlinks": False}), ("chown", "dangling", 1, 1),
    ("chown", "missing", 1, 1),
    ("utime", "file", (1_000_000, 2_000_000)), ("utime", "file", (1.25, 2.5)),
    ("utime", "file", None, {"ns": (5, 6)}), ("utime", "file", (1, 2), {"ns": (5, 6)}),
    ("utime", "file", None, {"ns": None}), ("utime", "file", (1,)),
    ("utime", "link", (3, 4), {"follow_symlinks": False}), ("utime", Fd("file"), (7, 8)),
    ("utime", "dir"), ("utime", "missing", (1, 2)),
    ("truncate", "file", 3), ("truncate", "file", 100), ("truncate", "file", -1),
    ("truncate", "dir", 0), ("truncate", "missing", 0), ("truncate", Fd("file", os.O_RDWR), 2),
    ("truncate", Fd("file"), 2),
    ("link", "file", "hard"), ("link", "link", "hard"), ("link", "file", "dir/inner"),
    ("link", "dangling", "hard", {"follow_symlinks": False}), ("link", "dangling", "hard"),
    ("link", "dir", "hard"), ("link", "missing", "hard"),
    ("symlink", Text("file"), "new"), ("symlink", Bytes("file"), Bytes("new")),
    ("symlink", Text("x"), "file"), ("symlink", Text("x"), "nodir/new"),
    ("readlink", "link"), ("readlink", Bytes("link")), ("readlink", AsPath("dangling")),
    ("readlink", Text("link"), {"dir_fd": Fd("")}), ("readlink", "file"), ("readlink", "missing"),
    ("renames", "lone/only", "x/y/z"), ("renames", "file", "dir/inner/x"),
    ("renames", "missing", "x/y"),
    ("removedirs", "dir/sub"), ("removedirs", "empty"), ("removedirs", "dir"),
    ("removedirs", "missing"),
    ("mkdir", Text("new"), {"dir_fd": Fd("dir")}), ("mkdir", Bytes("new"), 0o700),
    ("listdir", Bytes("dir")), ("listdir", Fd("dir")),
    # Counts within one pipe's worth, which the kernel sends whole.
    ("sendfile", Fd("copy", SENT), Fd("big"), 7, 60000),
    ("sendfile", Fd("copy", SENT), Fd("big"), None, 5000),
    ("sendfile", Fd("copy", SENT), Fd("big"), 10**9, 10),
    ("sendfile", Fd("copy", os.O_RDONLY | os.O_CREAT), Fd("big"), 0, 10),
    ("sendfile", Fd("copy", SENT), Fd("dir"), 0, 10),
]


def call_id(call):
    def shown(part):
        if isinstance(part, dict):
            return ",".join(f"{key}={shown(value)}" for key, value in part.items())
        prefix = {Text: "text:", Bytes: "bytes:", AsPath: "path:"}.get(type(part), "")
        return prefix + str.__str__(part) if prefix else str(part)

    return "-".join(map(shown, call))


@pytest.mark.parametrize("call", CALLS, ids=call_id)
def test_calls_match_os_on_twin_trees(on_loop, tmp_path, call):
    name, *args = call
    kwargs = args.pop() if args and isinstance(args[-1], dict) else {}
    outcomes = []
    for side in ("os", "quorvelin"):
        root = tmp_path / side
        root.mkdir()
        make_tree(root)
        (root / "lone").mkdir()
        (root / "lone" / "only").write_bytes(b"alone")
        opened = []
        try:
            resolved = [resolve(a, root, opened) for a in args]
            named = {k: resolve(v, root, opened) for k, v in kwargs.items()}
            if side == "os":
                result = outcome(getattr(os, name), *resolved, **named)
            else:
                result = on_loop(awaited_outcome(getattr(quorvelin.os, name), *resolved, **named))
        finally:
            for fd in opened:
                os.close(fd)
        outcomes.append((relative(result, root), detailed_snapshot(root)))
    assert outcomes[1] == outcomes[0]


@pytest.mark.parametrize("call", ["getcwd", "getcwdb"])
@pytest.mark.parametrize("cwd", ["present", "removed"])
def test_getcwd_matches_os(on_loop, tmp_path, monkeypatch, call, cwd):
    (tmp_path / "here").mkdir()
    monkeypatch.chdir(tmp_path / "here")
    if cwd == "removed":
        os.rmdir(tmp_path / "here")
    assert on_loop(awaited_outcome(getattr(quorvelin.os, call))) == outcome(getattr(os, call))


def test_wrap_runs_a_blocking_function_off_the_loop(on_loop):
    def where(value, *, fail=False):
        """Where it ran."""
        if fail:
            raise FileExistsError(errno.EEXIST, "exists", value)
        return value, threading.get_ident()

    wrapped = quorvelin.os.wrap(where)

    async def main():
        return (threading.get_ident(), await wrapped("x"),
                await awaited_outcome(wrapped, "y", fail=True))

    loop_thread, (value, worker), failure = on_loop(main())
    assert (value, failure) == ("x", outcome(where, "y", fail=True))
    assert worker != loop_thread
    assert inspect.iscoroutinefunction(wrapped)
    assert (wrapped.__name__, wrapped.__doc__) == ("where", "Where it ran.")


def parameters(function):
    return [(p.name, p.kind, p.default) for p in inspect.signature(function).parameters.values()]


def test_signatures_match_os():
    compared = []
    for name in quorvelin.os.__all__:
        try:
            expected = parameters(getattr(os, name))
        except (AttributeError, TypeError, ValueError):
            continue  # not in os, not a function, or no signature shown (chmod, utime)
        compared.append(name)
        assert parameters(getattr(quorvelin.os, name)) == expected, name
    assert {"link", "symlink", "readlink", "sendfile", "truncate", "chown"} <= set(compared)


@pytest.mark.parametrize("module", ["os", "path"])
def test_dir_shows_only_the_api_and_every_name_of_aiofiles(module):
    ours = quorvelin.os if module == "os" else quorvelin.os.path
    theirs = aiofiles.os if module == "os" else aiofiles.ospath
    assert set(theirs.__all__) <= set(dir(ours))
    assert sorted(dir(ours)) == sorted(ours.__all__)
    for name in dir(ours):
        member = getattr(ours, name)
        if callable(member):
            assert inspect.getdoc(member), name
        if name in theirs.__all__ and name not in ("path", "wrap", "scandir"):
            assert inspect.iscoroutinefunction(member), name


# ---------------------------------------------------------------- scandir

def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


@pytest.fixture
def crowded(tmp_path):
    """A tree whose top holds more entries than one batch of scandir reads."""
    make_tree(tmp_path)
    for i in range(700):
        (tmp_path / f"f{i:03}").write_bytes(b"")
    return tmp_path


def described(entries):
    return sorted((e.name, e.path, e.is_dir(), e.is_file(), e.is_symlink(), e.inode())
                  for e in entries)


async def read_entries(scandir, arg, style):
    if style == "await":
        return await scandir(arg)
    if style == "async-with":
        async with scandir(arg) as entries:
            return [entry async for entry in entries]
    return [entry async for entry in scandir(arg)]


FORMS = {"str": str, "bytes": os.fsencode, "Path": lambda p: p, "cwd": lambda p: None,
         "fd": lambda p: os.open(p, os.O_RDONLY)}


@pytest.mark.parametrize("style", ["await", "async-with", "async-for"])
@pytest.mark.parametrize("form", FORMS)
def test_scandir_reads_as_os_scandir_and_closes_at_the_end(on_loop, crowded, monkeypatch, form,
                                                           style):
    monkeypatch.chdir(crowded)
    ours, theirs = FORMS[form](crowded), FORMS[form](crowded)
    before = open_descriptors()
    entries = on_loop(read_entries(quorvelin.os.scandir, ours, style))
    assert open_descriptors() == before
    with os.scandir(theirs) as expected:
        assert described(entries) == described(expected)
    if form == "fd":
        os.close(ours)
        os.close(theirs)


@pytest.mark.parametrize("style", ["await", "async-with", "async-for"])
@pytest.mark.parametrize("name", ["missing", "file", "dangling", "file/below"])
def test_scandir_raises_as_os_scandir(on_loop, tmp_path, style, name):
    make_tree(tmp_path)
    path = str(tmp_path / name)
    assert on_loop(awaited_outcome(read_entries, quorvelin.os.scandir, path, style)) == \
        outcome(os.scandir, path)


def one_worker():
    """Gives the running loop a default executor of one thread, so that a test can
    tell which of its jobs ran."""
    asyncio.get_running_loop().set_default_executor(ThreadPoolExecutor(1))


def settle():
    """Blocks the loop's thread until the executor ran every job queued so far:
    their results then wait for the loop, which has not taken them yet."""
    ran = threading.Event()
    asyncio.get_running_loop().run_in_executor(None, ran.set)
    assert ran.wait(RUN_TIMEOUT)


def occupy_the_worker():
    """Keeps the executor's thread busy until the returned event is set."""
    release = threading.Event()
    asyncio.get_running_loop().run_in_executor(None, release.wait, RUN_TIMEOUT)
    return release


async def break_early(entries):
    async with entries:
        async for _ in entries:
            break


async def fail_early(entries):
    async with entries:
        async for _ in entries:
            raise KeyError


async def close_midway(entries):
    async with entries:
        first = [await anext(entries) for _ in range(300)]
        await entries.aclose()
        assert len(first) == 300 and [e async for e in entries] == []


async def cancel_while_opening(entries):
    async def enter():
        async with entries:
            await asyncio.Event().wait()

    task = asyncio.create_task(enter())
    await asyncio.sleep(0)
    settle()  # the directory is open; the task has not heard yet
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def cancel_while_reading(entries):
    emptied = asyncio.Event()

    async def read():
        async with entries:
            # 256 entries: a batch or more; the next step may go to the executor.
            for _ in range(256):
                await anext(entries)
            emptied.set()
            await anext(entries)
            await asyncio.Event().wait()

    task = asyncio.create_task(read())
    await emptied.wait()
    settle()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def cancel_while_closing(entries):
    inside, leave = asyncio.Event(), asyncio.Event()

    async def use():
        async with entries:
            await anext(entries)
            inside.set()
            await leave.wait()

    task = asyncio.create_task(use())
    await inside.wait()
    release = occupy_the_worker()
    leave.set()
    await asyncio.sleep(0)  # the close waits behind the busy worker
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    release.set()
    await asyncio.get_running_loop().run_in_executor(None, int)


LEAVES = [break_early, fail_early, close_midway, cancel_while_opening, cancel_while_reading,
          cancel_while_closing]


@pytest.mark.parametrize("leave", LEAVES, ids=lambda leave: leave.__name__)
def test_scandir_closes_the_directory_when_the_block_is_left(on_loop, crowded, leave):
    async def main():
        one_worker()
        before = open_descriptors()
        entries = quorvelin.os.scandir(crowded)
        with contextlib.suppress(KeyError):
            await leave(entries)
        return open_descriptors() - before, [e async for e in entries]

    assert on_loop(main()) == (0, [])


def test_scandir_loses_no_entry_to_cancelled_steps(on_loop, crowded):
    async def main():
        one_worker()
        names = []
        async with quorvelin.os.scandir(crowded) as entries:
            while True:
                # A step cancelled once its batch was read but before the loop took
                # it, then one let finish: the first one's entries must still come.
                step = asyncio.create_task(anext(entries))
                await asyncio.sleep(0)
                settle()
                step.cancel()
                try:
                    with contextlib.suppress(asyncio.CancelledError):
                        names.append((await step).name)
                    names.append((await anext(entries)).name)
                except StopAsyncIteration:
                    return names

    assert sorted(on_loop(main())) == sorted(os.listdir(crowded))


ENTRY_CALLERS = {
    "list": lambda listing: [e.name for e in listing],
    "with": lambda listing: with_names(listing),
    "close": lambda listing: (names := [e.name for e in listing], listing.close())[0],
}


def with_names(listing):
    with listing as entries:
        return [e.name for e in entries]


@pytest.mark.parametrize("caller", ENTRY_CALLERS)
def test_awaited_scandir_serves_aiofiles_callers(on_loop, crowded, caller):
    async def main(module):
        return sorted(ENTRY_CALLERS[caller](await module.scandir(crowded)))

    assert on_loop(main(quorvelin.os)) == on_loop(main(aiofiles.os))


# ---------------------------------------------------------------- off the loop

@pytest.fixture
def held_lookups(tmp_path):
    """A FUSE file system (tests/slow_fs.py) that asks for attributes at each look-up
    of a name and holds those of the loop's thread: a call that resolves a path
    there on the loop's thread waits at the gate, which ``lookups_on_the_loop``
    shows."""
    backing, mount = tmp_path / "backing", tmp_path / "mount"
    backing.mkdir()
    mount.mkdir()
    for name in ("a", "b", "c"):
        (backing / name).write_bytes(b"data")
        (backing / f"dir_{name}").mkdir()
    try:
        fs = SlowFS(backing, mount, give_up=0.5, attr_timeout=0, entry_timeout=0)
    except MountUnavailable as e:
        pytest.skip(str(e))
    with fs:
        fs.block("getattr", thread=threading.get_native_id())
        yield fs


def lookups_on_the_loop(fs, on_loop, calls):
    """The calls that made the loop's thread wait for the file system (each call's
    outcome, an error included, does not matter here)."""
    waited = []
    for name, call in calls.items():
        held = fs.held("getattr")
        on_loop(awaited_outcome(call, fs.path))
        if fs.held("getattr") != held:
            waited.append(name)
    return waited


async def iterate(path):
    async with quorvelin.os.scandir(path("")) as entries:
        return [e.name async for e in entries]


async def walk_all(path):
    return [step async for step in quorvelin.os.walk(path(""))]


OS_CALLS = {
    "stat": lambda p: quorvelin.os.stat(p("a")), "lstat": lambda p: quorvelin.os.lstat(p("a")),
    "access": lambda p: quorvelin.os.access(p("a"), os.R_OK),
    "statvfs": lambda p: quorvelin.os.statvfs(p("a")),
    "chmod": lambda p: quorvelin.os.chmod(p("a"), 0o600),
    "chown": lambda p: quorvelin.os.chown(p("a"), 1, 1),
    "utime": lambda p: quorvelin.os.utime(p("a"), (1, 2)),
    "truncate": lambda p: quorvelin.os.truncate(p("a"), 1),
    "mkdir": lambda p: quorvelin.os.mkdir(p("new")),
    "makedirs": lambda p: quorvelin.os.makedirs(p("x/y")),
    "rmdir": lambda p: quorvelin.os.rmdir(p("dir_a")),
    "removedirs": lambda p: quorvelin.os.removedirs(p("dir_b")),
    "remove": lambda p: quorvelin.os.remove(p("b")), "unlink": lambda p: quorvelin.os.unlink(p("c")),
    "rename": lambda p: quorvelin.os.rename(p("a"), p("r")),
    "renames": lambda p: quorvelin.os.renames(p("a"), p("s/t")),
    "replace": lambda p: quorvelin.os.replace(p("a"), p("r")),
    "link": lambda p: quorvelin.os.link(p("a"), p("l")),
    "symlink": lambda p: quorvelin.os.symlink("a", p("s")),
    "readlink": lambda p: quorvelin.os.readlink(p("a")),
    "listdir": lambda p: quorvelin.os.listdir(p("dir_c")),
    "scandir": lambda p: quorvelin.os.scandir(p("dir_c")), "scandir-iterated": iterate,
    "walk": walk_all, "copyfile": lambda p: quorvelin.os.copyfile(p("a"), p("copy")),
    "exists": lambda p: quorvelin.os.exists(p("a")),
    "isfile": lambda p: quorvelin.os.isfile(p("a")),
    "isdir": lambda p: quorvelin.os.isdir(p("a")),
    "getsize": lambda p: quorvelin.os.getsize(p("a")),
}


def test_no_call_resolves_a_path_on_the_loop_thread(on_loop, held_lookups):
    assert lookups_on_the_loop(held_lookups, on_loop, OS_CALLS) == []
