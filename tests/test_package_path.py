"""quorvelin.Path against anyio.Path (asyncio backend) on twin trees, and its file road."""

import array
import asyncio
import copy
import inspect
import os
import pathlib
import pickle
import shutil
import socket
import sys
import tempfile
import threading
import weakref

import anyio
import pytest

import quorvelin
from conftest import LOOPS, RUN_TIMEOUT
from slow_fs import MountUnavailable, SlowFS

ONLY_313 = pytest.mark.skipif(sys.version_info < (3, 13), reason="Python 3.13's pathlib")

# anyio's own machinery, with no meaning here: quorvelin runs its calls in the
# loop's default executor, with no capacity limiter.
ANYIO_ONLY = {"limiter"}


@pytest.fixture
def on_loop(loop_kind):
    """``on_loop(coro)``: runs it on a new loop of the parametrized kind (calls that
    reach no native file need no ``way``)."""

    def runner(coro):
        with asyncio.Runner(loop_factory=LOOPS[loop_kind]) as r:
            return r.run(asyncio.wait_for(coro, RUN_TIMEOUT))

    return runner


# ---------------------------------------------------------------- the interface


def public_names(cls):
    return {name for name in dir(cls) if not name.startswith("_")}


def test_every_name_of_anyio_path_is_there():
    assert public_names(anyio.Path) - ANYIO_ONLY <= public_names(quorvelin.Path)


@pytest.mark.parametrize("name", sorted(public_names(anyio.Path) - ANYIO_ONLY))
def test_each_name_is_awaited_exactly_where_anyio_awaits_it(name):
    theirs = inspect.getattr_static(anyio.Path, name)
    ours = inspect.getattr_static(quorvelin.Path, name)
    assert isinstance(ours, property) == isinstance(theirs, property)
    unwrap = lambda f: f.__func__ if isinstance(f, (classmethod, staticmethod)) else f  # noqa: E731
    theirs, ours = unwrap(theirs), unwrap(ours)
    if name == "open":
        # anyio's is a coroutine; ours gives quorvelin.open's Opening, awaited the same way.
        assert inspect.iscoroutinefunction(theirs) and not inspect.iscoroutinefunction(ours)
        return
    assert inspect.iscoroutinefunction(ours) == inspect.iscoroutinefunction(theirs)


def test_every_public_name_is_documented():
    for name in public_names(quorvelin.Path) - {"parser"}:
        assert inspect.getdoc(inspect.getattr_static(quorvelin.Path, name)), name
    assert inspect.getdoc(quorvelin.Path)


# ---------------------------------------------------------------- twin trees


@pytest.fixture
def roots():
    """Two identical trees, for anyio and for quorvelin, under a short folder (a Unix
    socket's path must fit in 108 bytes)."""
    top = pathlib.Path(tempfile.mkdtemp(prefix="qp", dir="/tmp"))
    try:
        made = [top / "anyio", top / "quorvelin"]
        for root in made:
            make_tree(root)
        yield made
    finally:
        shutil.rmtree(top)


def make_tree(root):
    (root / "dir" / "sub").mkdir(parents=True)
    (root / "empty").mkdir()
    (root / "file.txt").write_bytes(b"one\r\ntwo\nthr\xc3\xa9e\n")
    (root / "dir" / "inner.py").write_bytes(b"x = 1\n")
    (root / "dir" / "sub" / "deep.txt").write_bytes(b"")
    (root / "link").symlink_to("file.txt")
    (root / "dirlink").symlink_to("dir")
    (root / "dangling").symlink_to("nowhere")
    (root / "loop").symlink_to("loop")
    os.mkfifo(root / "fifo")
    with socket.socket(socket.AF_UNIX) as sock:
        sock.bind(str(root / "sock"))


class In:
    """An argument naming a path of the tree: as a str, or as the side's own Path."""

    def __init__(self, name, as_path=False):
        self.name, self.as_path = name, as_path

    def __repr__(self):
        return f"{'P' if self.as_path else 'T'}({self.name})"


def T(name):
    return In(name)


def P(name):
    return In(name, as_path=True)


class Outside(str):
    """A path outside the trees, used as it is."""


def snapshot(root):
    tree = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            key = os.path.relpath(path, root)
            if os.path.islink(path):
                tree[key] = ("link", os.readlink(path).replace(str(root), "<root>"))
            elif os.path.isfile(path):
                tree[key] = (oct(st.st_mode), st.st_nlink, open(path, "rb").read())
            else:
                tree[key] = oct(st.st_mode)
    return tree


def comparable(value, root, cls):
    """The value with the tree's root taken out, paths of the side's own class
    marked as such (so a pathlib.Path where anyio gives its Path is a difference)."""
    if isinstance(value, cls):
        return ("Path", comparable(str(value), root, cls))
    if isinstance(value, os.stat_result):
        return (oct(value.st_mode), value.st_size, value.st_nlink, value.st_uid)
    if isinstance(value, OSError):
        return (type(value), value.errno, comparable(value.filename, root, cls),
                comparable(value.filename2, root, cls))
    if isinstance(value, BaseException):
        return (type(value), comparable(str(value), root, cls))
    if isinstance(value, (list, tuple)):
        items = [comparable(item, root, cls) for item in value]
        return sorted(items, key=repr) if isinstance(value, list) else tuple(items)
    if isinstance(value, (str, os.PathLike)):
        return os.fspath(value).replace(str(root), "<root>")
    return value


async def outcome(cls, root, where, name, args, kwargs):
    """What ``cls(where).name(*args, **kwargs)`` gives, awaited or iterated."""
    def resolve(argument):
        if isinstance(argument, In):
            return cls(root / argument.name) if argument.as_path else str(root / argument.name)
        return argument

    path = cls(where if isinstance(where, Outside) else root / where)
    try:
        result = getattr(path, name)(*map(resolve, args), **kwargs)
        if inspect.isawaitable(result):
            result = await result
        if hasattr(result, "__anext__"):
            result = [item async for item in result]
    except Exception as error:
        result = error
    return comparable(result, root, cls)


def case(name, where, *args, marks=(), **kwargs):
    return pytest.param(name, where, args, kwargs, marks=marks,
                        id="-".join(map(str, [name, where, *args, *kwargs.items()])))


FILE_SYSTEM_CASES = [
    case("absolute", "file.txt"),
    case("stat", "file.txt"), case("stat", "missing"), case("stat", "dangling"),
    case("stat", "link", follow_symlinks=False), case("stat", "loop"), case("stat", "file.txt/x"),
    case("lstat", "link"), case("lstat", "missing"),
    case("exists", "file.txt"), case("exists", "missing"), case("exists", "dangling"),
    case("exists", "dangling", follow_symlinks=False), case("exists", "loop"),
    case("exists", "file.txt/x"),
    case("is_dir", "dir"), case("is_dir", "dirlink"), case("is_dir", "file.txt"),
    case("is_dir", "missing"), case("is_dir", "loop"),
    case("is_dir", "dirlink", follow_symlinks=False, marks=ONLY_313),
    case("is_file", "file.txt"), case("is_file", "link"), case("is_file", "dir"),
    case("is_file", "fifo"), case("is_file", "link", follow_symlinks=False, marks=ONLY_313),
    case("is_symlink", "link"), case("is_symlink", "dangling"), case("is_symlink", "file.txt"),
    case("is_symlink", "missing"),
    case("is_fifo", "fifo"), case("is_fifo", "file.txt"),
    case("is_socket", "sock"), case("is_socket", "fifo"),
    case("is_block_device", "file.txt"), case("is_char_device", Outside("/dev/null")),
    case("is_char_device", "file.txt"),
    case("is_mount", Outside("/")), case("is_mount", Outside("/proc")), case("is_mount", "dir"),
    case("is_mount", "missing"), case("is_junction", "dir"),
    case("owner", "file.txt"), case("owner", "missing"), case("group", "dir"),
    case("group", "missing"), case("owner", "dangling", follow_symlinks=False, marks=ONLY_313),
    case("group", "dangling", follow_symlinks=False, marks=ONLY_313),
    case("samefile", "link", T("file.txt")), case("samefile", "link", P("file.txt")),
    case("samefile", "file.txt", P("dir")), case("samefile", "missing", T("file.txt")),
    case("samefile", "file.txt", P("missing")),
    case("readlink", "link"), case("readlink", "dangling"), case("readlink", "file.txt"),
    case("readlink", "missing"),
    case("resolve", "link"), case("resolve", "dirlink/../file.txt"), case("resolve", "dangling"),
    case("resolve", "dangling", True), case("resolve", "loop"), case("resolve", "loop", True),
    case("resolve", "file.txt/x", True),
    case("expanduser", Outside("~/x")), case("expanduser", Outside("~nobody-here/x")),
    case("chmod", "file.txt", 0o600), case("chmod", "missing", 0o600),
    case("chmod", "link", 0o640), case("chmod", "link", 0o640, follow_symlinks=False),
    case("lchmod", "link", 0o600), case("lchmod", "file.txt", 0o600),
    case("touch", "new"), case("touch", "file.txt"), case("touch", "file.txt", exist_ok=False),
    case("touch", "new", 0o600), case("touch", "missing/new"), case("touch", "dangling"),
    case("mkdir", "new"), case("mkdir", "new", 0o700), case("mkdir", "dir"), case("mkdir", "a/b"),
    case("mkdir", "a/b", parents=True), case("mkdir", "dir", exist_ok=True),
    case("mkdir", "file.txt", exist_ok=True), case("mkdir", "file.txt/x", parents=True),
    case("rmdir", "empty"), case("rmdir", "dir"), case("rmdir", "missing"),
    case("rmdir", "file.txt"), case("rmdir", "dirlink"),
    case("unlink", "file.txt"), case("unlink", "link"), case("unlink", "missing"),
    case("unlink", "missing", True), case("unlink", "dir", missing_ok=True),
    case("rename", "file.txt", T("renamed")), case("rename", "file.txt", P("renamed")),
    case("rename", "missing", T("x")),
    case("rename", "dir", T("file.txt")), case("rename", "file.txt", T("dir/inner.py")),
    case("rename", "file.txt", T("empty")),
    case("replace", "file.txt", T("dir/inner.py")), case("replace", "file.txt", P("empty")),
    case("replace", "empty", P("dir")),
    case("symlink_to", "new", T("file.txt")), case("symlink_to", "new", P("dir"), True),
    case("symlink_to", "new", "anywhere"), case("symlink_to", "file.txt", T("dir")),
    case("symlink_to", "missing/new", T("dir")),
    case("hardlink_to", "new", T("file.txt")), case("hardlink_to", "new", P("file.txt")),
    case("hardlink_to", "new", T("missing")), case("hardlink_to", "file.txt", T("dir/inner.py")),
    case("hardlink_to", "new", T("dir")),
    case("iterdir", "."), case("iterdir", "dir"), case("iterdir", "empty"),
    case("iterdir", "dirlink"), case("iterdir", "file.txt"), case("iterdir", "missing"),
    case("glob", ".", "*"), case("glob", ".", "**/*.txt"), case("glob", ".", "*/"),
    case("glob", ".", "**"), case("glob", ".", "d*/s*"), case("glob", ".", "file.txt"),
    case("glob", ".", "FILE.TXT", case_sensitive=False), case("glob", ".", ""),
    case("glob", ".", "/abs"), case("glob", "missing", "*"), case("glob", "file.txt", "*"),
    case("glob", ".", "**/*", recurse_symlinks=True, marks=ONLY_313),
    case("rglob", ".", "*.txt"), case("rglob", ".", "*"), case("rglob", "dir", "*"),
    case("rglob", ".", "SUB", case_sensitive=False), case("rglob", ".", ""),
    case("walk", "."), case("walk", ".", False), case("walk", ".", True, None, True),
    case("walk", "dirlink"), case("walk", "missing"), case("walk", "file.txt"),
]


@pytest.mark.parametrize("name, where, args, kwargs", FILE_SYSTEM_CASES)
def test_file_system_calls_match_anyio(on_loop, roots, name, where, args, kwargs):
    outcomes = []
    for cls, root in zip((anyio.Path, quorvelin.Path), roots):
        result = on_loop(outcome(cls, root, where, name, args, kwargs))
        outcomes.append((result, snapshot(root)))
    assert outcomes[1] == outcomes[0]


@pytest.mark.parametrize("name", ["cwd", "home"])
def test_class_calls_match_anyio(on_loop, name):
    async def both():
        return [await getattr(cls, name)() for cls in (anyio.Path, quorvelin.Path)]

    theirs, ours = on_loop(both())
    assert type(ours) is quorvelin.Path
    assert str(ours) == str(theirs)


# ---------------------------------------------------------------- pure parts

SAMPLES = ["a/b.tar.gz", "/", ".", "", "/usr/lib/x.so.1/", "..", "a/.hidden", "a/b.",
           "/a//b/./c", "~/x"]

PURE_CASES = [
    ("parts",), ("drive",), ("root",), ("anchor",), ("parents",), ("parent",), ("name",),
    ("suffix",), ("suffixes",), ("stem",), ("as_posix",), ("as_uri",), ("is_absolute",),
    ("is_reserved",), ("is_relative_to", "a"), ("is_relative_to", "/"),
    ("is_relative_to", pathlib.Path("/usr")), ("joinpath",), ("joinpath", "c", "/d"),
    ("joinpath", pathlib.Path("c"), "d"), ("match", "*.gz"),
    # anyio takes case_sensitive from 3.13 on; pathlib, and so quorvelin, from 3.12.
    pytest.param(("match", "A/*", False), marks=ONLY_313),
    ("match", "/*"), ("match", ""), ("relative_to", "a"), ("relative_to", "/usr"),
    ("relative_to", "b", True), ("relative_to", pathlib.Path("/")), ("relative_to",),
    ("with_name", "n.txt"), ("with_name", ""), ("with_name", "a/b"), ("with_stem", "s"),
    ("with_stem", ""), ("with_suffix", ".z"), ("with_suffix", "z"), ("with_suffix", ""),
    ("with_suffix", "."), ("with_segments", "x", "y"), ("with_segments",),
    pytest.param(("full_match", "**/*.gz"), marks=ONLY_313),
    pytest.param(("full_match", "A/*", False), marks=ONLY_313),
]

KEYWORD = {"match": "case_sensitive", "full_match": "case_sensitive", "relative_to": "walk_up"}


def pure_outcome(cls, sample, name, args):
    path = cls(sample)
    try:
        value = getattr(path, name)
        if callable(value):
            # A trailing bool is the keyword-only flag of these methods.
            kwargs = {}
            if args and isinstance(args[-1], bool):
                kwargs = {KEYWORD[name]: args[-1]}
                args = args[:-1]
            value = value(*args, **kwargs)
    except Exception as error:
        value = error
    return comparable(value, "<no root>", cls)


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@pytest.mark.parametrize("call", PURE_CASES, ids=lambda c: "-".join(map(str, c)))
def test_pure_parts_match_anyio(call):
    name, *args = call
    theirs = [pure_outcome(anyio.Path, sample, name, args) for sample in SAMPLES]
    ours = [pure_outcome(quorvelin.Path, sample, name, args) for sample in SAMPLES]
    assert ours == theirs


@ONLY_313
@pytest.mark.parametrize("uri", ["file:///tmp/a%20b", "file:/x", "file://localhost/etc",
                                 "http://x/y", "file:relative"])
def test_from_uri_and_parser_match_anyio(uri):
    def made(cls):
        try:
            return comparable(cls.from_uri(uri), "<no root>", cls)
        except Exception as error:
            return comparable(error, "<no root>", cls)

    assert made(quorvelin.Path) == made(anyio.Path)
    assert quorvelin.Path.parser is anyio.Path.parser


# ---------------------------------------------------------------- the path as a value


def test_construction_from_other_paths():
    expected = "/a/b/c"
    for made in (quorvelin.Path("/a/b/c"), quorvelin.Path("/a", "b", "c"),
                 quorvelin.Path(pathlib.Path("/a/b"), "c"), quorvelin.Path(anyio.Path("/a/b/c")),
                 quorvelin.Path(quorvelin.Path("/a"), anyio.Path("b"), pathlib.PurePath("c"))):
        assert type(made) is quorvelin.Path and str(made) == expected
    assert str(quorvelin.Path()) == "."
    for wrong in (b"/a", 3, None):
        with pytest.raises(TypeError):
            anyio.Path(wrong)
        with pytest.raises(TypeError):
            quorvelin.Path(wrong)


def test_text_forms_match_anyio():
    for sample in SAMPLES:
        ours, theirs = quorvelin.Path(sample), anyio.Path(sample)
        assert (str(ours), repr(ours), bytes(ours), os.fspath(ours), f"{ours}") == (
            str(theirs), repr(theirs), bytes(theirs), os.fspath(theirs), f"{theirs}")
    assert isinstance(quorvelin.Path("a"), os.PathLike)
    # Every call taking a path accepts it.
    assert os.path.join(quorvelin.Path("/a"), "b") == "/a/b"
    assert pathlib.Path(quorvelin.Path("/a")) == pathlib.Path("/a")


def test_equality_and_hashing_follow_pathlib():
    a = quorvelin.Path("/x/y")
    assert a == quorvelin.Path("/x//y/") and a == pathlib.Path("/x/y") and pathlib.Path("/x/y") == a
    assert a != quorvelin.Path("/x/z") and a != "/x/y" and a != anyio.Path("/x/z")
    assert hash(a) == hash(pathlib.Path("/x/y")) == hash(quorvelin.Path("/x/y/"))
    assert {a: 1}[pathlib.Path("/x/y")] == 1
    assert len({a, quorvelin.Path("/x/y"), pathlib.Path("/x/y")}) == 1


def test_ordering_follows_pathlib():
    mixed = [quorvelin.Path("b"), pathlib.Path("a"), quorvelin.Path("c/d"), pathlib.Path("c")]
    assert [str(p) for p in sorted(mixed)] == ["a", "b", "c", "c/d"]
    a, b = quorvelin.Path("a"), quorvelin.Path("b")
    assert a < b and a <= b and b > a and b >= a and a <= quorvelin.Path("a")
    assert pathlib.Path("a") < b and b > pathlib.Path("a")
    for them in (anyio.Path("a"), quorvelin.Path("a")):
        with pytest.raises(TypeError):
            them < "b"  # noqa: B015


@pytest.mark.parametrize("left, right", [
    ("/a", "b"), ("/a", "/b"), ("a", ""), ("P", "P"), ("a", "P"), ("P", 3), (3, "P"),
    ("P", None), ("P", b"x"),
], ids=repr)
def test_division_matches_anyio(left, right):
    def outcome_of(cls):
        make = lambda v: cls("q/r") if v == "P" else v  # noqa: E731
        l_value, r_value = make(left), make(right)
        if not isinstance(l_value, cls) and not isinstance(r_value, cls):
            l_value = cls(l_value)
        try:
            return comparable(l_value / r_value, "<no root>", cls)
        except Exception as error:
            return type(error)

    assert outcome_of(quorvelin.Path) == outcome_of(anyio.Path)
    # pathlib's own path keeps its class, as it does with anyio's.
    assert type(pathlib.Path("a") / quorvelin.Path("b")) is type(pathlib.Path("a"))


class Mine(quorvelin.Path):
    """A subclass: what the path derives keeps its class."""

    __slots__ = ()


def test_pickling_copying_and_weak_references():
    for path in (quorvelin.Path("/a/b"), quorvelin.Path("rel/x.txt"), Mine("/m")):
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            back = pickle.loads(pickle.dumps(path, protocol))
            assert type(back) is type(path) and back == path
        assert copy.copy(path) == path and copy.deepcopy(path) == path
        assert weakref.ref(path)() is path


def test_subclass_kept_by_what_a_path_derives(on_loop, tmp_path):
    (tmp_path / "f").write_bytes(b"")
    (tmp_path / "link").symlink_to("f")
    mine = Mine(tmp_path)

    async def derived():
        return [mine / "f", "x" / mine, mine.parent, mine.joinpath("f"), mine.with_name("n"),
                mine.parents[0], await mine.absolute(), await mine.resolve(),
                await (mine / "link").readlink(), await Mine.cwd(),
                *[p async for p in mine.iterdir()], *[p async for p in mine.glob("*")],
                *[root async for root, _, _ in mine.walk()]]

    assert {type(p) for p in on_loop(derived())} == {Mine}


# ---------------------------------------------------------------- listing


def test_a_cancelled_step_of_a_listing_loses_no_entry(on_loop, tmp_path):
    names = {f"entry{i:04}" for i in range(1000)}
    for name in names:
        (tmp_path / name).touch()

    async def main():
        entries = quorvelin.Path(tmp_path).iterdir()
        seen, cancelled = [], 0
        while len(seen) + cancelled < 1050:
            step = asyncio.ensure_future(anext(entries, None))
            await asyncio.sleep(0)
            if step.done():
                seen.append(step.result())
                continue
            # Cancelled while its worker lists: a later step takes what it found.
            step.cancel()
            with pytest.raises(asyncio.CancelledError):
                await step
            cancelled += 1
        assert cancelled
        return [p.name async for p in entries] + [p.name for p in seen if p is not None]

    seen = on_loop(main())
    assert sorted(seen) == sorted(names)


def test_walk_top_down_can_be_pruned_as_pathlib_walk(on_loop, tmp_path):
    for name in ("keep/a/b", "skip/c", "keep/skip/d"):
        (tmp_path / name).mkdir(parents=True)

    def pruned(steps):
        for root, dirs, files in steps:
            dirs[:] = sorted(d for d in dirs if d != "skip")
            yield str(root), list(dirs), files

    # Pruning acts only if the next directory is listed after the caller's step.
    async def ours():
        steps = []
        async for root, dirs, files in quorvelin.Path(tmp_path).walk():
            dirs[:] = sorted(d for d in dirs if d != "skip")
            steps.append((str(root), list(dirs), files))
        return steps

    expected = list(pruned(pathlib.Path(tmp_path).walk()))
    assert on_loop(ours()) == expected


def test_walk_reports_errors_to_on_error(on_loop, tmp_path):
    async def main():
        errors = []
        steps = [s async for s in quorvelin.Path(tmp_path / "missing").walk(on_error=errors.append)]
        return steps, errors

    steps, errors = on_loop(main())
    assert steps == [] and [type(e) for e in errors] == [FileNotFoundError]


def test_a_listing_stopped_early_lets_its_directory_go(on_loop, tmp_path):
    for i in range(300):
        (tmp_path / f"f{i}").touch()

    async def main():
        found = quorvelin.Path(tmp_path).rglob("*")
        first = await anext(found)
        await found.aclose()
        with pytest.raises(StopAsyncIteration):
            await anext(found)
        return first

    opened = len(os.listdir("/proc/self/fd"))
    assert on_loop(main()).parent == quorvelin.Path(tmp_path)
    assert len(os.listdir("/proc/self/fd")) <= opened


# ---------------------------------------------------------------- the file road

ROAD_TARGETS = {
    "file": b"one\r\ntwo\nthr\xc3\xa9e\n",
    "latin": b"caf\xe9\n",
    "empty": b"",
    "dir": None,
    "missing": "missing",
    "below-missing": "missing/x",
    "proc": Outside("/proc/version"),
}

ROAD_CALLS = [
    ("read_bytes",), ("read_text",), ("read_text", "utf-8"), ("read_text", "utf-8", None, ""),
    ("read_text", "latin-1"), ("read_text", "ascii"), ("read_text", "ascii", "replace"),
    ("read_text", "nope"), ("read_text", "utf-16"),
    ("write_bytes", b"\x00\xffdata"), ("write_bytes", bytearray(b"ab\ncd")),
    ("write_bytes", array.array("i", [1, 2, 3])), ("write_bytes", memoryview(b"abcdef")[::2]),
    ("write_bytes", "text"), ("write_bytes", b""),
    ("write_text", "héllo\nwörld\n", "utf-8"), ("write_text", "a\nb\r\n", "utf-8", None, "\r\n"),
    ("write_text", "a\nb\n", "utf-8", None, "\r"), ("write_text", "é", "ascii"),
    ("write_text", "é", "ascii", "xmlcharrefreplace"), ("write_text", b"bytes", "utf-8"),
    ("write_text", "x", "nope"), ("write_text", "x", "utf-8", None, "bad"),
    ("write_text", "", "utf-16"), ("write_text", "plain\n"),
]


def road_outcome(value, root):
    if isinstance(value, OSError):
        return (type(value), value.errno, os.fspath(value.filename).replace(str(root), "<root>"))
    if isinstance(value, BaseException):
        return type(value)
    return value


def make_road(root):
    root.mkdir()
    for name, data in ROAD_TARGETS.items():
        if isinstance(data, bytes):
            (root / name).write_bytes(data)
    (root / "dir").mkdir()


@pytest.mark.filterwarnings("ignore::EncodingWarning")
@pytest.mark.parametrize("call, target", [
    pytest.param(call, target, id="-".join(map(repr, call)) + f"-{target}")
    for call in ROAD_CALLS for target in ROAD_TARGETS
    if not (target == "proc" and call[0].startswith("write"))
    # pathlib's read_text takes newline from 3.13 on (quorvelin's on 3.12 too).
    and not (call[0] == "read_text" and len(call) > 3 and sys.version_info < (3, 13))])
def test_file_data_calls_match_pathlib(run, tmp_path, call, target):
    name, *args = call
    outcomes = []
    for side in ("pathlib", "quorvelin"):
        root = tmp_path / side
        make_road(root)
        where = ROAD_TARGETS[target]
        where = where if isinstance(where, Outside) else root / (
            where if isinstance(where, str) else target)
        try:
            if side == "pathlib":
                result = getattr(pathlib.Path(where), name)(*args)
            else:
                result = run(getattr(quorvelin.Path(where), name)(*args))
        except Exception as error:
            result = error
        outcomes.append((road_outcome(result, root), snapshot(root)))
    assert outcomes[1] == outcomes[0]


def test_file_data_goes_through_quorvelins_files(run, tmp_path, hooks):
    """A fault armed in the native layer reaches each call: pathlib's own files
    would never see it."""
    path = quorvelin.Path(tmp_path / "data")
    pathlib.Path(path).write_bytes(b"kept")
    for call, kind in [(path.read_bytes, "read"), (path.read_text, "read")]:
        with hooks.fail(path, error="EIO", kind=kind), pytest.raises(OSError) as caught:
            run(call())
        assert caught.value.errno == 5
    for call, data in [(path.write_bytes, b"new"), (path.write_text, "new")]:
        with hooks.fail(path, error="ENOSPC", kind="write"), pytest.raises(OSError) as caught:
            run(call(data))
        assert caught.value.errno == 28


@pytest.mark.parametrize("mode, kwargs, expected", [
    ("rb", {}, quorvelin.AsyncFile), ("r", {"encoding": "utf-8"}, quorvelin.AsyncTextFile),
    ("w+b", {}, quorvelin.AsyncFile), ("a", {"encoding": "utf-8", "newline": ""},
                                        quorvelin.AsyncTextFile),
])
def test_open_gives_quorvelins_file(run, tmp_path, mode, kwargs, expected):
    path = quorvelin.Path(tmp_path / "data")
    pathlib.Path(path).write_bytes(b"line\n")

    async def main():
        awaited = await path.open(mode, **kwargs)
        try:
            assert type(awaited) is expected and awaited.name == str(path)
        finally:
            await awaited.close()
        async with path.open(mode, **kwargs) as entered:
            assert type(entered) is expected
            if "r" in mode:
                return await entered.read()
        return None

    assert run(main()) in (b"line\n", "line\n", None)


@pytest.mark.parametrize("where, mode, kwargs", [
    ("missing", "r", {}), ("dir", "r", {}), ("dir", "w", {}), ("file", "x", {}),
    ("missing/x", "w", {}), ("file", "rb", {"encoding": "utf-8"}), ("file", "rw", {}),
    ("file", "r", {"newline": "x"}), ("file", "r", {"buffering": 0}),
])
def test_open_refuses_as_anyio(run, tmp_path, where, mode, kwargs):
    (tmp_path / "dir").mkdir()
    (tmp_path / "file").write_bytes(b"")

    async def refusal(cls):
        try:
            file = await cls(tmp_path / where).open(mode, **kwargs)
        except Exception as error:
            return road_outcome(error, tmp_path)
        await file.aclose()
        return "opened"

    async def both():
        return await refusal(anyio.Path), await refusal(quorvelin.Path)

    theirs, ours = run(both())
    assert ours == theirs != "opened"


# ---------------------------------------------------------------- off the loop's thread

# Every call that asks the file system about a path.
ASKING = {
    "stat": lambda p: p.stat(), "lstat": lambda p: p.lstat(), "exists": lambda p: p.exists(),
    "is_file": lambda p: p.is_file(), "is_dir": lambda p: p.is_dir(),
    "is_symlink": lambda p: p.is_symlink(), "is_mount": lambda p: p.is_mount(),
    "is_fifo": lambda p: p.is_fifo(), "owner": lambda p: p.owner(),
    "samefile": lambda p: p.samefile(p), "resolve": lambda p: p.resolve(strict=True),
    "touch": lambda p: p.touch(), "chmod": lambda p: p.chmod(0o644),
    "glob": lambda p: anext(p.parent.glob("data*")),
    "rglob": lambda p: anext(p.parent.rglob("data*")),
    "walk": lambda p: anext(p.parent.walk()),
}


@pytest.mark.parametrize("call", ASKING)
def test_calls_ask_the_file_system_off_the_loop_thread(on_loop, tmp_path, call):
    backing, mount = tmp_path / "backing", tmp_path / "mount"
    backing.mkdir()
    mount.mkdir()
    (backing / "data.bin").write_bytes(b"data")
    try:
        fs = SlowFS(backing, mount, give_up=0.5, attr_timeout=0, entry_timeout=0)
    except MountUnavailable as e:
        pytest.skip(str(e))
    with fs:
        async def main():
            fs.block("getattr", thread=threading.get_native_id())
            await ASKING[call](quorvelin.Path(fs.path("data.bin")))
            fs.release("getattr")

        on_loop(main())
        assert fs.held("getattr") == 0, "the loop's thread waited for the file system"
        assert not fs.gave_up()
