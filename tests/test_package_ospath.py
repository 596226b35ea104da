"""quorvelin.os.path against os.path on one tree: a file, a directory, symbolic
links (to each, dangling, looping), a FIFO, a name that is not UTF-8 and a tmpfs
mount point, each given as str, bytes, pathlib.Path and descriptor."""

import functools
import inspect
import os
import pathlib

import pytest

import quorvelin.os.path
from conftest import mounted_tmpfs, run_python
from test_package_os import (
    awaited_outcome, held_lookups, lookups_on_the_loop, on_loop, outcome, parameters)

# The os.path functions that ask the system (the file system, the working
# directory, the user database): coroutine functions in quorvelin.os.path.
ASKING = ["abspath", "exists", "expanduser", "getatime", "getctime", "getmtime", "getsize",
          "isdevdrive", "isdir", "isfile", "isjunction", "islink", "ismount", "lexists",
          "realpath", "relpath", "samefile", "sameopenfile"]

NOT_UTF8 = os.fsdecode(b"raw\xff")


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("tree")
    (root / "dir").mkdir()
    (root / "file").write_bytes(b"0123456789")
    (root / "dir" / "inner").write_bytes(b"inner")
    (root / NOT_UTF8).write_bytes(b"raw")
    (root / "link").symlink_to("file")
    (root / "dirlink").symlink_to("dir")
    (root / "dangling").symlink_to("nowhere")
    (root / "loop").symlink_to("loop")
    os.mkfifo(root / "fifo")
    with mounted_tmpfs(root / "mount", "1m") as mount:
        (mount / "inside").write_bytes(b"on tmpfs")
        (root / "mountlink").symlink_to("mount")
        yield root


@pytest.fixture
def in_tree(tree, monkeypatch):
    """The tree, as the working directory: relative names reach it."""
    monkeypatch.chdir(tree)
    return tree


NAMES = ["file", "dir", "dir/inner", NOT_UTF8, "link", "dirlink", "dangling", "loop", "fifo",
         "missing", "file/below", "dir/../file", "mount", "mount/inside", "mountlink",
         "mountlink/inside", ".", "", "/", "/proc", "nul\0byte"]

FORMS = {"str": str, "bytes": os.fsencode, "Path": pathlib.Path}

# Neither a path nor a descriptor.
NOT_PATHS = [None, 3.5, ["file"]]


def arguments(root):
    """Every argument the one-path functions get: each name in each form, the
    absolute path, open descriptors (one closed) and values of the wrong type."""
    given = {(name, form): make(name) for name in NAMES for form, make in FORMS.items()
             if name and not (form == "Path" and "\0" in name)}
    given[("", "str")], given[("", "bytes")] = "", b""
    given[("file", "absolute")] = str(root / "file")
    closed = os.open(root / "file", os.O_RDONLY)
    os.close(closed)
    for name in ("file", "dir"):
        given[(name, "fd")] = os.open(root / name, os.O_RDONLY)
    given[("closed", "fd")] = closed
    given.update({(repr(value), "other"): value for value in NOT_PATHS})
    return given


@pytest.mark.parametrize("function", [
    "exists", "lexists", "isfile", "isdir", "islink", "ismount", "isjunction", "isdevdrive",
    "getsize", "getmtime", "getatime", "getctime", "abspath", "realpath", "realpath-strict",
    "relpath", "expanduser"])
def test_one_path_functions_match_os_path(on_loop, in_tree, function):
    name, _, strict = function.partition("-")
    if not hasattr(os.path, name):
        pytest.skip(f"os.path.{name} is newer than this Python")
    kwargs = {"strict": True} if strict else {}
    given = arguments(in_tree)

    async def ours():
        return {key: await awaited_outcome(getattr(quorvelin.os.path, name), arg, **kwargs)
                for key, arg in given.items()}

    try:
        expected = {key: outcome(getattr(os.path, name), arg, **kwargs)
                    for key, arg in given.items()}
        assert on_loop(ours()) == expected
    finally:
        for (_, form), fd in given.items():
            if form == "fd" and fd != given[("closed", "fd")]:
                os.close(fd)


TWO_PATHS = [
    ("samefile", "file", "link"), ("samefile", "file", "file"), ("samefile", "file", "dir"),
    ("samefile", "dir", "dirlink"), ("samefile", b"file", "link"), ("samefile", "file", "missing"),
    ("samefile", "missing", "file"), ("samefile", "dangling", "dangling"),
    ("samefile", "mount", "mountlink"), ("samefile", "mount/inside", "mountlink/inside"),
    ("samefile", "fd:file", "link"), ("samefile", None, "file"),
    ("sameopenfile", "fd:file", "fd:link"), ("sameopenfile", "fd:file", "fd:dir"),
    ("sameopenfile", "fd:file", "fd:closed"), ("sameopenfile", "file", "file"),
    ("relpath", "dir/inner", "mount"), ("relpath", "/proc", "dir"), ("relpath", b"file", b"dir"),
    ("relpath", "file", b"dir"), ("relpath", "file", ""), ("relpath", "", None),
    ("relpath", "missing/x", "dangling"),
]


@pytest.mark.parametrize("case", TWO_PATHS, ids=lambda case: "-".join(map(repr, case)))
def test_two_path_functions_match_os_path(on_loop, in_tree, case):
    name, *args = case
    closed = os.open("file", os.O_RDONLY)
    os.close(closed)
    fds = {f"fd:{n}": os.open(n, os.O_RDONLY) for n in ("file", "link", "dir")}
    fds["fd:closed"] = closed
    args = [fds.get(a, a) if isinstance(a, str) else a for a in args]
    try:
        assert on_loop(awaited_outcome(getattr(quorvelin.os.path, name), *args)) == \
            outcome(getattr(os.path, name), *args)
    finally:
        for key, fd in fds.items():
            if key != "fd:closed":
                os.close(fd)


@pytest.mark.parametrize("home", ["set", "unset"])
def test_expanduser_matches_os_path(on_loop, monkeypatch, home):
    if home == "unset":
        # Then "~" comes from the user database.
        monkeypatch.delenv("HOME", raising=False)
    paths = ["~", "~/x", b"~/x", "~root/x", b"~root", "~no-such-user-here/x", "x/~", ""]

    async def ours():
        return [await awaited_outcome(quorvelin.os.path.expanduser, p) for p in paths]

    assert on_loop(ours()) == [outcome(os.path.expanduser, p) for p in paths]


def test_every_os_path_name_is_here_awaited_if_it_asks_the_system():
    assert set(os.path.__all__) <= set(quorvelin.os.path.__all__)
    for name in quorvelin.os.path.__all__:
        ours = getattr(quorvelin.os.path, name)
        if name in ASKING:
            assert inspect.iscoroutinefunction(ours), name
            assert parameters(ours) == parameters(getattr(os.path, name)), name
        else:
            assert ours is getattr(os.path, name), name


IMPORTS = {
    "import-quorvelin.os.path": "import quorvelin.os.path\nisdir = quorvelin.os.path.isdir",
    "import-quorvelin": "import quorvelin\nisdir = quorvelin.os.path.isdir",
    "from-quorvelin.os-import-path": "from quorvelin.os import path\nisdir = path.isdir",
    "from-quorvelin.os.path-import-isdir": "from quorvelin.os.path import isdir",
}


@pytest.mark.parametrize("imports", IMPORTS)
def test_the_module_is_reached_every_way(imports):
    done = run_python(f"import asyncio\n{IMPORTS[imports]}\nprint(asyncio.run(isdir('/')))")
    assert (done.returncode, done.stdout, done.stderr) == (0, "True\n", "")


def call_on(name, names, path):
    return getattr(quorvelin.os.path, name)(*map(path, names))


PATH_CALLS = {name: functools.partial(call_on, name, names) for name, names in [
    ("exists", ["a"]), ("lexists", ["a"]), ("isfile", ["a"]), ("isdir", ["dir_a"]),
    ("islink", ["a"]), ("ismount", ["dir_a"]), ("getsize", ["a"]), ("getmtime", ["a"]),
    ("getatime", ["a"]), ("getctime", ["a"]), ("samefile", ["a", "b"]), ("realpath", ["dir_a"]),
]}


def test_no_call_resolves_a_path_on_the_loop_thread(on_loop, held_lookups):
    assert lookups_on_the_loop(held_lookups, on_loop, PATH_CALLS) == []
