"""Sizes and buffers given to the package's read methods, against the builtin's files:
the same results, and the same exceptions in the same words."""

import array

import pytest

import quorvelin

CONTENT = b"ab\ncd\nef\n"


class Index:
    """An integer only through __index__, as the builtin's sizes accept."""

    def __index__(self):
        return 2


# How each kind of file is opened, by both open()s.
KINDS = {"raw": ("rb", 0), "buffered": ("rb", -1), "text": ("r", -1)}
BINARY = ("raw", "buffered")
ALL = ("raw", "buffered", "text")

# (kinds, method, argument, what a fresh file gives: a result or an exception class).
# A result is shown as bytes; text files give it decoded.
CASES = [
    (ALL, "read", -1, CONTENT),
    (("raw", "text"), "read", -2, CONTENT),
    (ALL, "read", None, CONTENT),
    (ALL, "read", 0, b""),
    (ALL, "read", True, b"a"),
    (ALL, "read", Index(), b"ab"),
    (ALL, "read", 1.0, TypeError),
    (ALL, "read", "1", TypeError),
    (ALL, "read", 2**63, OverflowError),
    (ALL, "read", -(2**63) - 1, OverflowError),
    (ALL, "readline", -1, b"ab\n"),
    (ALL, "readline", -2, b"ab\n"),
    (ALL, "readline", 0, b""),
    (ALL, "readline", 1, b"a"),
    (ALL, "readline", Index(), b"ab"),
    (BINARY, "readline", None, b"ab\n"),
    (ALL, "readline", 1.0, TypeError),
    (ALL, "readline", "1", TypeError),
    (ALL, "readline", 2**63, OverflowError),
    (ALL, "readline", -(2**63) - 1, OverflowError),
    (ALL, "readlines", -2, [b"ab\n", b"cd\n", b"ef\n"]),
    (ALL, "readlines", 0, [b"ab\n", b"cd\n", b"ef\n"]),
    (ALL, "readlines", None, [b"ab\n", b"cd\n", b"ef\n"]),
    (ALL, "readlines", 4, [b"ab\n", b"cd\n"]),
    (ALL, "readlines", 1.0, TypeError),
    (ALL, "readlines", "1", TypeError),
    (ALL, "readlines", 2**63, OverflowError),
    (BINARY, "readinto", bytearray(2), 2),
    (BINARY, "readinto", bytearray(), 0),
    (BINARY, "readinto", array.array("b", [0, 0, 0]), 3),
    (BINARY, "readinto", b"xx", TypeError),
    (BINARY, "readinto", memoryview(bytearray(2)).toreadonly(), TypeError),
    (BINARY, "readinto", memoryview(bytearray(4))[::2], TypeError),
    (BINARY, "readinto", "xx", TypeError),
    (BINARY, "readinto", None, TypeError),
    (BINARY, "readinto", 2, TypeError),
]


def case_id(case):
    kinds, method, argument, _ = case
    if isinstance(argument, memoryview):
        shown = "read-only view" if argument.readonly else "strided view"
    elif isinstance(argument, (Index, array.array)):
        shown = type(argument).__name__
    else:
        shown = repr(argument)
    return f"{method}({shown})"


def fresh(argument):
    # Buffers are filled by the call: each file gets its own copy.
    if isinstance(argument, bytearray):
        return bytearray(argument)
    if isinstance(argument, array.array):
        return array.array(argument.typecode, argument)
    return argument


def outcome(result, argument):
    """readinto's count comes with the bytes it put in the buffer."""
    if isinstance(argument, (bytearray, array.array)):
        return result, bytes(argument)
    return result


def builtin_calls(path, kind, method, argument):
    """What the builtin's file gives, on a fresh file and after a readline; an
    exception shows as (class, message)."""
    mode, buffering = KINDS[kind]
    outcomes = []
    for lines_first in (False, True):
        with open(path, mode, buffering=buffering) as f:
            if lines_first:
                f.readline()
            given = fresh(argument)
            try:
                outcomes.append(outcome(getattr(f, method)(given), given))
            except Exception as e:
                outcomes.append((type(e), str(e)))
    return outcomes


async def quorvelin_calls(path, kind, method, argument):
    mode, buffering = KINDS[kind]
    outcomes = []
    for lines_first in (False, True):
        async with quorvelin.open(path, mode, buffering=buffering) as f:
            if lines_first:
                await f.readline()  # the binary file keeps what it read ahead
            given = fresh(argument)
            try:
                outcomes.append(outcome(await getattr(f, method)(given), given))
            except Exception as e:
                outcomes.append((type(e), str(e)))
    return outcomes


def as_kind(value, kind):
    if kind != "text":
        return value
    if isinstance(value, bytes):
        return value.decode()
    if isinstance(value, list):
        return [line.decode() for line in value]
    return value


@pytest.mark.parametrize("case", CASES, ids=[case_id(c) for c in CASES])
def test_arguments_as_the_builtin_takes_them(run, make_file, case):
    kinds, method, argument, expected = case
    path = make_file(CONTENT)
    for kind in kinds:
        builtin = builtin_calls(path, kind, method, argument)
        first = builtin[0][0] if isinstance(builtin[0], tuple) else builtin[0]
        assert first == as_kind(expected, kind), kind
        assert run(quorvelin_calls(path, kind, method, argument)) == builtin, kind


# Where the package keeps its own manners (its methods document them): a buffered
# binary read takes any negative size for "all", as FileIO does (BufferedReader
# refuses below -1), and a text readline takes None, as binary files do.
@pytest.mark.parametrize("mode, method, argument, expected", [
    ("rb", "read", -2, CONTENT),
    ("r", "readline", None, "ab\n"),
])
def test_the_packages_own_manners(run, make_file, mode, method, argument, expected):
    path = make_file(CONTENT)

    async def main():
        async with quorvelin.open(path, mode) as f:
            return await getattr(f, method)(argument)

    assert run(main()) == expected


def test_the_native_readinto_keeps_its_own_refusal(run, make_file):
    path = make_file(CONTENT)

    async def main():
        async with quorvelin.open(path, "rb") as f:
            with pytest.raises(ValueError, match=r"^readinto\(\) requires a writable buffer$"):
                await f._native.readinto(b"xx")
            with pytest.raises(TypeError):
                f.readinto(b"xx")
            return await f.tell()

    assert run(main()) == 0
