"""Lines in binary mode, and reads mixed with them, against the builtin's files."""

import pytest

import quorvelin

DATA = [
    b"",
    b"no newline at the end",
    b"a\nb\nc\n",
    b"\n\n\n",
    b"crlf\r\nlines\r\n\r\nlast",
    b"x" * 300 + b"\n" + b"y" * 50 + b"\nshort\n",
]
BLOCKS = [2, 16, -1]


def builtin_script(path, mode, script):
    results = []
    with open(path, mode) as f:
        for name, *args in script:
            try:
                results.append(getattr(f, name)(*args))
            except Exception as e:
                results.append((type(e), str(e)))
    return results


async def quorvelin_script(path, mode, script, block):
    results = []
    async with quorvelin.open(path, mode, buffering=block) as f:
        for name, *args in script:
            try:
                if name == "__iter__":
                    results.append([line async for line in f])
                else:
                    results.append(await getattr(f, name)(*args))
            except Exception as e:
                results.append((type(e), str(e)))
    return results


SCRIPTS = {
    "lines": [("readline",)] * 6,
    "iteration": [("__iter__",)],
    "readlines": [("readlines",)],
    "readlines hint": [("readlines", 3), ("readlines", 1), ("readlines", 0)],
    "sized lines": [("readline", 2), ("readline", 0), ("readline", None), ("readline", 1)],
    "read after readline": [("readline",), ("read", 5), ("tell",), ("readline",), ("read",)],
    "seek inside the read-ahead": [("readline",), ("seek", 1), ("readline",), ("tell",),
                                   ("seek", 0, 2), ("readline",), ("seek", 0),
                                   ("readline",)],
    "relative seek": [("readline",), ("seek", 2, 1), ("tell",), ("read", 3), ("seek", -1, 1),
                      ("readline",)],
    "readinto after readline": [("readline",), ("readinto", bytearray(4)), ("tell",),
                                ("readline",)],
}


@pytest.mark.parametrize("block", BLOCKS)
@pytest.mark.parametrize("script", sorted(SCRIPTS))
@pytest.mark.parametrize("data", DATA)
def test_lines_match_the_builtin(run, make_file, data, script, block):
    steps = SCRIPTS[script]
    path = make_file(data)
    expected = builtin_script(path, "rb", [s for s in steps if s[0] != "__iter__"])
    if ("__iter__",) in steps:
        with open(path, "rb") as f:
            expected = [list(f)]
    got = run(quorvelin_script(path, "rb", steps, block))
    assert [_bytes(r) for r in got] == [_bytes(r) for r in expected]


def _bytes(result):
    return bytes(result) if isinstance(result, bytearray) else result


@pytest.mark.parametrize("block", BLOCKS)
@pytest.mark.parametrize("script", [
    [("readline",), ("write", b"XY"), ("readline",), ("tell",)],
    [("readline",), ("seek", 1), ("write", b"AB"), ("readline",), ("tell",)],
    [("readline",), ("write_at", 0, b"ZZ"), ("readline",)],
])
def test_writes_after_readline_land_where_the_reader_is(run, tmp_path, script, block):
    data = b"first\nsecond\nthird\n"
    builtin_path, ours = tmp_path / "builtin", tmp_path / "ours"
    builtin_path.write_bytes(data)
    ours.write_bytes(data)
    builtin_steps = [("seek", s[1]) if s[0] == "write_at" else s for s in script]
    expected = builtin_script(builtin_path, "r+b", builtin_steps)
    got = run(quorvelin_script(str(ours), "r+b", script, block))
    if script[1][0] == "write_at":
        # write_at leaves the position alone: the reader goes on after its line.
        assert got[0] == expected[0] and got[2] == b"second\n"
        assert ours.read_bytes() == b"ZZrst\nsecond\nthird\n"
        return
    assert got == expected
    assert ours.read_bytes() == builtin_path.read_bytes()


def test_a_line_longer_than_the_read_ahead_block(run, make_file):
    long_line = bytes(range(256)).replace(b"\n", b"") * 5000 + b"\n"
    path = make_file(long_line * 2 + b"tail")

    async def main():
        async with quorvelin.open(path, "rb") as f:
            return [line async for line in f]

    assert len(long_line) > quorvelin._binary.DEFAULT_BLOCK_SIZE
    assert run(main()) == [long_line, long_line, b"tail"]


def test_iteration_reads_one_block_per_request(run, make_file):
    data = b"".join(b"line %d\n" % i for i in range(50_000))
    path = make_file(data)

    async def main():
        async with quorvelin.open(path, "rb", buffering=64 * 1024) as f:
            native = f._native
            requests = 0

            class Counting:
                def read(self, size=-1):
                    nonlocal requests
                    requests += 1
                    return native.read(size)

                def __getattr__(self, name):
                    return getattr(native, name)

            f._native = Counting()
            lines = [line async for line in f]
        return lines, requests

    lines, requests = run(main())
    assert b"".join(lines) == data
    assert requests == len(data) // (64 * 1024) + 2
