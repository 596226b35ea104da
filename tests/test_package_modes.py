"""quorvelin.open against the builtin open(): every mode and argument, valid or not.

Each case runs once with the builtin on one copy of the files and once with
quorvelin on another; what happened (the error's class and text, or the kind of
file, its manners, what a read and a write did, and the file's bytes after) must
be the same.
"""

import io
import itertools
import os

import pytest

import quorvelin

VALID_MODES = sorted({
    "".join(order)
    for base in "rwax"
    for extra in ("", "+", "b", "t", "+b", "+t")
    for order in itertools.permutations(base + extra)
})
INVALID_MODES = [
    "", "rw", "wr", "wrong", "rr", "r+b+", "rtb", "bt", "U", "rU", "b", "t", "+", "+b",
    "ra", "xw", "wx", "aw", "rwx", "r ", " r", "R", "rb\0", "\0", "rbb", "r++", "é",
]
OLD = b"old line\nsecond\n"


def outcome_of(error):
    return ("error", type(error), str(error))


def builtin_case(path, mode, kwargs):
    try:
        f = open(path, mode, **kwargs)
    except Exception as e:
        return outcome_of(e)
    with f:
        return describe(f, isinstance(f, io.TextIOBase), f.read, f.write, f.tell)


async def quorvelin_case(path, mode, kwargs):
    try:
        f = await quorvelin.open(path, mode, **kwargs)
    except Exception as e:
        return outcome_of(e)
    async with f:
        return await describe_async(f, isinstance(f, quorvelin.AsyncTextFile))


def describe(f, text, read, write, tell):
    result = ["file", text, f.mode, f.readable(), f.writable(), tell()]
    for call, arg in ((read, 4), (write, "new" if text else b"new")):
        try:
            result.append(call(arg))
        except Exception as e:
            result.append(outcome_of(e))
    result.append(tell())
    return result


async def describe_async(f, text):
    result = ["file", text, f.mode, f.readable(), f.writable(), await f.tell()]
    for name, arg in (("read", 4), ("write", "new" if text else b"new")):
        try:
            result.append(await getattr(f, name)(arg))
        except Exception as e:
            result.append(outcome_of(e))
    result.append(await f.tell())
    return result


def files_in(folder):
    return {name: (folder / name).read_bytes() for name in sorted(os.listdir(folder))}


def compare(run, tmp_path, name, mode, **kwargs):
    """Runs the case on tmp_path/builtin/name and tmp_path/quorvelin/name."""
    results = []
    for side in ("builtin", "quorvelin"):
        folder = tmp_path / side
        folder.mkdir()
        (folder / "existing").write_bytes(OLD)
        path = str(folder / name)
        if side == "builtin":
            outcome = builtin_case(path, mode, kwargs)
        else:
            outcome = run(quorvelin_case(path, mode, kwargs))
        text = repr(outcome).replace(str(folder), "<folder>")
        results.append((text, files_in(folder)))
    assert results[1] == results[0]


@pytest.mark.parametrize("name", ["existing", "missing"])
@pytest.mark.parametrize("mode", VALID_MODES + INVALID_MODES)
def test_modes_behave_as_the_builtins(run, tmp_path, mode, name):
    compare(run, tmp_path, name, mode, encoding=None if "b" in mode else "utf-8")


@pytest.mark.parametrize("mode, kwargs", [
    ("rb", {"encoding": "utf-8"}),
    ("rb", {"errors": "strict"}),
    ("rb", {"newline": ""}),
    ("wb", {"newline": "\n"}),
    ("r", {"encoding": "no-such-codec"}),
    ("w", {"encoding": "no-such-codec"}),
    ("w", {"encoding": "hex"}),
    ("r", {"encoding": b"utf-8"}),
    ("r", {"errors": 1}),
    ("r", {"newline": 1}),
    ("r", {"newline": "x"}),
    ("w", {"newline": "\n\n", "encoding": "utf-8"}),
    ("w", {"buffering": 0, "encoding": "utf-8"}),
    ("rb", {"buffering": 0}),
    ("rb", {"buffering": "1"}),
    ("rb", {"buffering": None}),
    ("r", {"closefd": False, "encoding": "utf-8"}),
    (b"r", {}),
    (None, {}),
    ("r\0", {"encoding": 1}),
])
@pytest.mark.parametrize("name", ["existing", "missing"])
def test_arguments_behave_as_the_builtins(run, tmp_path, mode, kwargs, name):
    compare(run, tmp_path, name, mode, **kwargs)


@pytest.mark.parametrize("file, error", [
    (lambda folder: 1.5, TypeError), (lambda folder: None, TypeError),
    (lambda folder: object(), TypeError), (lambda folder: -1, ValueError),
    (lambda folder: 2**20, OSError), (lambda folder: folder, IsADirectoryError),
], ids=["float", "None", "object", "negative fd", "closed fd", "directory"])
def test_bad_files_fail_as_with_the_builtin(run, tmp_path, file, error):
    file = file(tmp_path)
    with pytest.raises(error) as expected:
        open(file, "rb")

    async def main():
        with pytest.raises(error) as got:
            await quorvelin.open(file, "rb")
        return got

    assert str(run(main()).value) == str(expected.value)


def test_binary_line_buffering_warns_as_the_builtin(run, make_file):
    path = make_file(b"x")
    with pytest.warns(RuntimeWarning, match="line buffering"):
        open(path, "rb", buffering=1).close()

    async def main():
        with pytest.warns(RuntimeWarning, match="line buffering") as caught:
            async with quorvelin.open(path, "rb", buffering=1) as f:
                assert await f.read() == b"x"
        assert caught[0].filename == __file__

    run(main())
