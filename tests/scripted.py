"""Runs test scenarios in a fresh interpreter: cleanup(), console events and the
process's end change the engine for the rest of a process."""

import subprocess
import sys
import textwrap

PREAMBLE = '''
import asyncio, ctypes, errno, os, sys, threading, time
import _quorvelin as q

hooks = ctypes.CDLL(q.__file__)
hooks.quorvelin_fault_arm.argtypes = [ctypes.c_uint64, ctypes.c_uint64, ctypes.c_uint,
                                      ctypes.c_uint, ctypes.c_int, ctypes.c_uint]
hooks.quorvelin_fault_held.restype = ctypes.c_uint
hooks.quorvelin_raise_console_event.argtypes = [ctypes.c_uint32]
READS, WRITES, STALL, HANG = 1, 2, 4, 5
CANCELLED = errno.ECANCELED

def arm(path, kind, transfers=READS, count=1):
    st = os.stat(path)
    assert hooks.quorvelin_fault_arm(st.st_dev, st.st_ino, transfers, kind, 0, count) == 0

async def held(n):
    while hooks.quorvelin_fault_held() < n:
        await asyncio.sleep(0.001)

def raise_event(kind):
    return hooks.quorvelin_raise_console_event(kind)

def run(coro):
    import uvloop
    factory = {"asyncio": asyncio.new_event_loop, "uvloop": uvloop.new_event_loop}[LOOP]
    with asyncio.Runner(loop_factory=factory) as runner:
        return runner.run(coro)

def make_file(data):
    import tempfile
    fd, path = tempfile.mkstemp(dir=os.environ.get("QV_TMP"))
    os.write(fd, data)
    os.close(fd)
    return path
'''


def run_script(body, tmp_path, timeout=60, **names):
    """Runs PREAMBLE, then `names` as assignments, then body; returns the finished
    process (a hang fails the test). LOOP names the loop run() uses."""
    names.setdefault("LOOP", "asyncio")
    assignments = "".join(f"{name} = {value!r}\n" for name, value in names.items())
    code = PREAMBLE + assignments + textwrap.dedent(body)
    env = {**__import__("os").environ, "QV_TMP": str(tmp_path)}
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=timeout, env=env)


def assert_clean(result, stdout=""):
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    assert result.stdout == stdout
