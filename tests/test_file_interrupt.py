"""After a console interrupt, new transfers are refused; everything else still works.

The interrupted state lasts for the rest of the process, so each test runs in a
fresh interpreter.
"""

import textwrap

import pytest

from conftest import run_python

SCRIPT = """
import asyncio, ctypes, os, sys, tempfile
import _quorvelin
from _quorvelin import AsyncFile

raise_event = ctypes.CDLL(_quorvelin.__file__).quorvelin_raise_console_event
raise_event.argtypes = [ctypes.c_uint32]
raise_event.restype = ctypes.c_int

async def outcome(future):
    try:
        return repr(await future)
    except BaseException as e:
        return type(e).__name__ + ": " + str(e)

async def main(path):
    f = AsyncFile(path, "r+b")
    assert raise_event({event}) == {handled}
    calls = {{
        "read": lambda: f.read(2),
        "read_at": lambda: f.read_at(0, 2),
        "write": lambda: f.write(b"AB"),
        "write_at": lambda: f.write_at(0, b"AB"),
        "readinto": lambda: f.readinto(bytearray(2)),
        "seek": lambda: f.seek(4),
        "tell": lambda: f.tell(),
        "truncate": lambda: f.truncate(8),
        "flush": lambda: f.flush(),
        "close": lambda: f.close(),
    }}
    for name, call in calls.items():
        print(name, await outcome(call()))

with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "f.bin")
    with open(path, "wb") as out:
        out.write(b"0123456789")
    asyncio.run(main(path))
    print("content", open(path, "rb").read())
"""


def outcomes(event, handled):
    done = run_python(textwrap.dedent(SCRIPT.format(event=event, handled=handled)))
    assert done.returncode == 0, done.stderr
    return dict(line.split(" ", 1) for line in done.stdout.splitlines())


@pytest.mark.parametrize("event", [0, 1], ids=["ctrl-c", "ctrl-break"])
def test_transfers_refused_after_an_interrupt(event, way):
    refused = "KeyboardInterrupt: interrupted"
    assert outcomes(event, 0) == {
        "read": refused,
        "read_at": refused,
        "write": refused,
        "write_at": refused,
        "readinto": "2",
        "seek": "4",
        "tell": "4",
        "truncate": "None",
        "flush": "None",
        "close": "None",
        "content": "b'01234567'",
    }


@pytest.mark.parametrize("event", [2, 5, 6], ids=["close", "logoff", "shutdown"])
def test_files_closed_by_a_close_event(event, way):
    closed = "ValueError: File not open."
    results = outcomes(event, 1)
    assert results.pop("close") == "None"
    assert results.pop("content") == "b'0123456789'"
    assert results == {name: closed for name in results}
