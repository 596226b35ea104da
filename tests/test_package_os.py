"""quorvelin.os against os, os.path and shutil on twin trees; quorvelin.tempfile."""

import os
import shutil

import pytest

import quorvelin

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
