"""Text files against io.open on the same bytes: encodings, error handlers, newline
modes, blocks small enough that characters and line endings straddle them."""

import io

import pytest

import quorvelin

MIXED = "première ligne\nseconde\r\ntroisième\rquatrième\r\n\r\nfin sans saut"
ENCODED = [
    ("utf-8", "strict", MIXED.encode("utf-8")),
    ("utf-16", "strict", MIXED.encode("utf-16")),
    ("utf-16-le", "strict", MIXED.encode("utf-16-le")),
    ("utf-8-sig", "strict", MIXED.encode("utf-8-sig")),
    ("latin-1", "strict", MIXED.encode("latin-1")),
    ("utf-8", "replace", b"ok\xff\xfe bad\n\xc3\n\xe2\x82 cut\r\nend\xc3"),
    ("utf-8", "ignore", b"ok\xff\xfe bad\n\xc3\n\xe2\x82 cut\r\nend\xc3"),
    ("utf-8", "surrogateescape", b"ok\xff\xfe bad\n\xc3\n\xe2\x82 cut\r\nend"),
    ("utf-8", "backslashreplace", b"ok\xff\xfe bad\r\n\xc3\rend"),
    ("ascii", "strict", b"only ascii\r\nlines\n"),
]
NEWLINES = [None, "", "\n", "\r", "\r\n"]
# The builtin's buffer sizes and quorvelin's read-ahead blocks, tiny to cut through
# characters and line endings, and the default.
BLOCKS = [2, 3, 7, -1]


def builtin_reads(path, kwargs):
    with open(path, "r", **kwargs) as f:
        whole = f.read()
    with open(path, "r", **kwargs) as f:
        lines = list(f)
        newlines = f.newlines
    with open(path, "r", **kwargs) as f:
        pieces = [f.read(3), f.readline(), f.readline(4), f.read(5), f.readlines()]
    return whole, lines, newlines, pieces


async def quorvelin_reads(path, kwargs):
    async with quorvelin.open(path, "r", **kwargs) as f:
        whole = await f.read()
    async with quorvelin.open(path, "r", **kwargs) as f:
        lines = [line async for line in f]
        newlines = f.newlines
    async with quorvelin.open(path, "r", **kwargs) as f:
        pieces = [await f.read(3), await f.readline(), await f.readline(4), await f.read(5),
                  await f.readlines()]
    return whole, lines, newlines, pieces


@pytest.mark.parametrize("block", BLOCKS)
@pytest.mark.parametrize("newline", NEWLINES)
@pytest.mark.parametrize("encoding, errors, data", ENCODED)
def test_reads_match_io_open(run, make_file, encoding, errors, data, newline, block):
    path = make_file(data)
    kwargs = dict(encoding=encoding, errors=errors, newline=newline, buffering=block)
    assert run(quorvelin_reads(path, kwargs)) == builtin_reads(path, kwargs)


@pytest.mark.parametrize("errors", ["strict", None])
def test_undecodable_bytes_raise_as_with_io_open(run, make_file, errors):
    path = make_file(b"good\nbad \xff\n")
    with pytest.raises(UnicodeDecodeError) as expected:
        with open(path, encoding="utf-8", errors=errors) as f:
            f.read()

    async def main():
        async with quorvelin.open(path, encoding="utf-8", errors=errors) as f:
            with pytest.raises(UnicodeDecodeError) as got:
                await f.read()
            return got

    assert str(run(main()).value) == str(expected.value)


@pytest.mark.parametrize("newline", NEWLINES)
@pytest.mark.parametrize("encoding, errors", [
    ("utf-8", "strict"), ("utf-16", "strict"), ("utf-8-sig", "strict"), ("latin-1", "replace"),
    ("ascii", "backslashreplace"), ("ascii", "xmlcharrefreplace"), ("utf-8", "surrogateescape"),
])
@pytest.mark.parametrize("mode", ["w", "a", "x", "w+"])
def test_writes_match_io_open(run, tmp_path, encoding, errors, newline, mode):
    pieces = ["first line\n", "é and ü\r\n", "bare\r", "", "two\nlines\n", "surrogate \udcff\n"]
    if errors != "surrogateescape":
        pieces[-1] = "no surrogate ☃\n"
    kwargs = dict(encoding=encoding, errors=errors, newline=newline)
    expected_path, got_path = tmp_path / "expected", tmp_path / "got"
    if mode == "a":
        for path in (expected_path, got_path):
            with open(path, "w", **kwargs) as f:
                f.write("already there\n")
    with open(expected_path, mode, **kwargs) as f:
        counts = [f.write(piece) for piece in pieces[:3]]
        f.writelines(pieces[3:])

    async def main():
        async with quorvelin.open(got_path, mode, **kwargs) as f:
            got = [await f.write(piece) for piece in pieces[:3]]
            await f.writelines(pieces[3:])
            return got

    assert run(main()) == counts
    assert got_path.read_bytes() == expected_path.read_bytes()


@pytest.mark.parametrize("block", BLOCKS)
@pytest.mark.parametrize("newline", NEWLINES)
@pytest.mark.parametrize("encoding, errors, data", ENCODED)
def test_tell_cookies_lead_back_to_the_same_text(run, make_file, encoding, errors, data,
                                                 newline, block):
    path = make_file(data)
    kwargs = dict(encoding=encoding, errors=errors, newline=newline, buffering=block)
    with open(path, **kwargs) as f:
        lines = list(f)

    async def main():
        async with quorvelin.open(path, **kwargs) as f:
            cookies = []
            while True:
                cookies.append(await f.tell())
                if not await f.readline():
                    break
            rest_from = []
            for cookie in reversed(cookies):
                assert await f.seek(cookie) == cookie
                rest_from.append(await f.read())
            assert await f.seek(0) == 0
            first = await f.readline()
            end = await f.seek(0, 2)
            return rest_from[::-1], first, end, await f.read(), await f.tell()

    rest_from, first, end, after_end, told = run(main())
    assert rest_from == ["".join(lines[i:]) for i in range(len(lines) + 1)]
    assert first == (lines[0] if lines else "")
    assert end == told == len(data)
    assert after_end == ""


def test_tell_is_a_byte_offset_when_the_text_re_encodes(run, make_file):
    path = make_file("ligne un\nligne deux é\nfin\n".encode())
    with open(path, encoding="utf-8") as f:
        expected = [f.tell(), f.readline() and f.tell(), f.readline() and f.tell()]

    async def main():
        async with quorvelin.open(path, encoding="utf-8") as f:
            return [await f.tell(), await f.readline() and await f.tell(),
                    await f.readline() and await f.tell()]

    assert run(main()) == expected


@pytest.mark.parametrize("whence, offset, error", [
    (1, 3, "can't do nonzero cur-relative seeks"),
    (2, -1, "can't do nonzero end-relative seeks"),
])
def test_relative_seeks_are_refused_as_by_io_open(run, make_file, whence, offset, error):
    path = make_file(b"text")
    with open(path, encoding="utf-8") as f, pytest.raises(io.UnsupportedOperation, match=error):
        f.seek(offset, whence)

    async def main():
        async with quorvelin.open(path, encoding="utf-8") as f:
            with pytest.raises(io.UnsupportedOperation, match=error):
                await f.seek(offset, whence)
            assert await f.seek(0, 1) == 0

    run(main())


def test_utf16_append_writes_no_second_byte_order_mark(run, tmp_path):
    path = tmp_path / "utf16"
    with open(path, "w", encoding="utf-16") as f:
        f.write("one\n")

    async def main():
        async with quorvelin.open(path, "a", encoding="utf-16") as f:
            await f.write("two\n")
        async with quorvelin.open(path, "r+", encoding="utf-16") as f:
            assert await f.read() == "one\ntwo\n"
            await f.seek(0, 2)
            await f.write("three\n")

    run(main())
    assert path.read_text(encoding="utf-16") == "one\ntwo\nthree\n"


def test_default_encoding_is_the_builtins(run, make_file):
    path = make_file(b"abc")
    with open(path) as f:
        expected = f.encoding

    async def main():
        async with quorvelin.open(path) as f:
            return f.encoding, f.errors, await f.read()

    assert run(main()) == (expected, "strict", "abc")


def test_write_only_and_read_only_refusals_match_io_open(run, make_file):
    path = make_file(b"abc")

    async def main():
        async with quorvelin.open(path, "w", encoding="utf-8") as f:
            with pytest.raises(io.UnsupportedOperation, match="not readable"):
                await f.read()
            with pytest.raises(TypeError, match="must be str, not bytes"):
                await f.write(b"bytes")
        async with quorvelin.open(path, "r", encoding="utf-8") as f:
            with pytest.raises(io.UnsupportedOperation, match="not writable"):
                await f.write("x")

    run(main())
