"""Paths as Python's open() takes them: str, bytes and os.PathLike, names that are
not UTF-8, NUL refused in every form."""

import errno
import os
import pathlib

import pytest

from _quorvelin import AsyncFile

CONTENT = b"0123456789"
NOT_UTF8 = b"raw-\xff\xfe-\xc3(.bin"  # invalid UTF-8 bytes around a valid character


class PathLike:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


# form: how the caller names a file whose name on disk is `raw` (bytes).
FORMS = {
    "str": os.fsdecode,
    "bytes": lambda raw: raw,
    "pathlib": lambda raw: pathlib.Path(os.fsdecode(raw)),
    "PathLike of str": lambda raw: PathLike(os.fsdecode(raw)),
    "PathLike of bytes": lambda raw: PathLike(raw),
}
NAMES = {"ascii": b"plain.bin", "non-ASCII": "données-日本.bin".encode(), "not UTF-8": NOT_UTF8}


@pytest.fixture
def folder(tmp_path):
    return os.fsencode(tmp_path)


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("form", FORMS)
def test_each_form_opens_the_file_it_names(run, folder, form, name):
    raw = os.path.join(folder, NAMES[name])
    with open(raw, "wb") as f:
        f.write(CONTENT)
    given = FORMS[form](raw)

    async def main():
        f = AsyncFile(given)
        data = await f.read()
        await f.close()
        g = AsyncFile(given, "r+b")  # an open the handle pool could serve
        await g.write_at(0, b"AB")
        await g.close()
        return data

    assert run(main()) == CONTENT
    assert open(raw, "rb").read() == b"AB23456789"


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("form", FORMS)
def test_each_form_creates_the_name_it_gives(run, folder, form, name):
    raw = os.path.join(folder, NAMES[name])
    given = FORMS[form](raw)

    async def main():
        f = AsyncFile(given, "xb")
        await f.write(CONTENT)
        await f.close()

    run(main())
    assert os.listdir(folder) == [NAMES[name]]
    assert open(raw, "rb").read() == CONTENT


@pytest.mark.parametrize("form", FORMS)
def test_missing_name_shows_as_open_shows_it(run, folder, form):
    given = FORMS[form](os.path.join(folder, NOT_UTF8))

    async def main():
        with pytest.raises(FileNotFoundError) as e:
            AsyncFile(given)
        return e.value

    with pytest.raises(FileNotFoundError) as builtin:
        open(given, "rb")
    e = run(main())
    assert (e.errno, e.filename, str(e)) == (
        errno.ENOENT, builtin.value.filename, str(builtin.value))
    assert type(e.filename) is type(builtin.value.filename)


def test_names_differing_in_bytes_that_are_not_utf8_are_different_files(run, folder):
    names = [b"\xff.bin", b"\xfe.bin", b"\xc3.bin"]
    for i, name in enumerate(names):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(bytes([i]) * 4)

    async def main():
        seen = []
        for _ in range(2):
            for name in names:
                f = AsyncFile(os.path.join(folder, name))
                seen.append(await f.read())
                await f.close()
        return seen

    assert run(main()) == [b"\x00" * 4, b"\x01" * 4, b"\x02" * 4] * 2


@pytest.mark.parametrize(
    "path",
    ["a\0b", b"a\0b", pathlib.Path("a\0b"), PathLike("a\0b"), PathLike(b"a\0b")],
    ids=["str", "bytes", "pathlib", "PathLike of str", "PathLike of bytes"],
)
@pytest.mark.parametrize("mode", ["wb", "rb"])
def test_nul_is_refused_in_every_form(run, tmp_path, monkeypatch, path, mode):
    monkeypatch.chdir(tmp_path)

    async def main():
        with pytest.raises(ValueError) as e:
            AsyncFile(path, mode)
        return str(e.value)

    assert run(main()) == "path must not contain NUL characters"
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "path, error",
    [
        (1.0, TypeError),
        (None, TypeError),
        (PathLike(3), TypeError),
        (bytearray(b"f.bin"), TypeError),  # open() refuses it too
        ("/tmp/\ud800", UnicodeEncodeError),  # a lone surrogate surrogateescape did not make
    ],
)
def test_what_open_refuses_is_refused(run, path, error):
    async def main():
        with pytest.raises(error) as ours:
            AsyncFile(path)
        return type(ours.value)

    with pytest.raises(error) as builtin:
        open(path, "rb")
    assert run(main()) is type(builtin.value)


def test_escaped_bytes_that_spell_utf8_name_that_text(run, folder):
    # os.fsencode turns each escape back into its byte: the bytes spell "é".
    with open(os.path.join(folder, "aéz.bin".encode()), "wb") as f:
        f.write(CONTENT)
    given = os.path.join(os.fsdecode(folder), "a\udcc3\udca9z.bin")

    async def main():
        f = AsyncFile(given, "r+b")
        data = await f.read()
        await f.close()
        return data

    assert run(main()) == open(given, "rb").read() == CONTENT


# Spellings another system would take for one file name two files here.
TWO_FILES = {
    "case": (b"Name.bin", b"name.bin"),
    "backslash": (b"sub\\f.bin", b"sub/f.bin"),
    "parent through a link": (b"link/../f.bin", b"f.bin"),
}


@pytest.mark.parametrize("pair", TWO_FILES)
def test_spellings_of_different_files_stay_different(run, folder, pair):
    os.makedirs(os.path.join(folder, b"deep", b"inner"))
    os.mkdir(os.path.join(folder, b"sub"))
    os.symlink(b"deep/inner", os.path.join(folder, b"link"))
    names = [os.path.join(folder, name) for name in TWO_FILES[pair]]
    for i, name in enumerate(names):
        with open(name, "wb") as f:
            f.write(bytes([i]) * 4)
    assert os.path.realpath(names[0]) != os.path.realpath(names[1])

    async def main():
        seen = []
        for _ in range(2):
            for name in names:
                f = AsyncFile(name, "r+b")  # an open the handle pool could serve
                seen.append(await f.read())
                await f.close()
        return seen

    assert run(main()) == [b"\x00" * 4, b"\x01" * 4] * 2
