"""Console control events, raised through the platform layer's event function."""

import pytest

from scripted import assert_clean, run_script

CTRL_C, CTRL_BREAK, CTRL_CLOSE, CTRL_LOGOFF, CTRL_SHUTDOWN = 0, 1, 2, 5, 6


@pytest.mark.parametrize("event", [CTRL_C, CTRL_BREAK])
def test_interrupt_refuses_transfers_for_good(tmp_path, event, way):
    result = run_script('''
        path = make_file(b"0123456789")
        async def main():
            f = q.AsyncFile(path, "r+b")
            handled = await asyncio.get_running_loop().run_in_executor(None, raise_event, EVENT)
            print("handled:", handled)
            for name, future in [("read", f.read()), ("read_at", f.read_at(0, 2)),
                                 ("write", f.write(b"x")), ("write_at", f.write_at(0, b"y"))]:
                error = future.exception()
                print(name, type(error).__name__, error.args)
            print("seek", await f.seek(2), "tell", await f.tell())
            buf = bytearray(3)
            print("readinto", await f.readinto(buf), bytes(buf))
            print("truncate", await f.truncate(8), "flush", await f.flush())
            print("close", await f.close())
            g = q.AsyncFile(path)
            print("new file read", type(g.read().exception()).__name__)
            await g.close()
        asyncio.run(main())
    ''', tmp_path, EVENT=event)
    assert_clean(result, "handled: 0\n"
                         "read KeyboardInterrupt ('interrupted',)\n"
                         "read_at KeyboardInterrupt ('interrupted',)\n"
                         "write KeyboardInterrupt ('interrupted',)\n"
                         "write_at KeyboardInterrupt ('interrupted',)\n"
                         "seek 2 tell 2\nreadinto 3 b'234'\ntruncate None flush None\n"
                         "close None\nnew file read KeyboardInterrupt\n")


@pytest.mark.parametrize("event", [CTRL_CLOSE, CTRL_LOGOFF, CTRL_SHUTDOWN])
def test_close_events_close_every_file(tmp_path, event, way):
    result = run_script('''
        path = make_file(b"0123456789")
        async def main():
            f = q.AsyncFile(path)
            idle = q.AsyncFile(path, "ab")
            arm(path, STALL)
            stalled = f.read(4)
            await held(1)
            started = time.monotonic()
            handled = await asyncio.get_running_loop().run_in_executor(None, raise_event, EVENT)
            elapsed = time.monotonic() - started
            print("handled:", handled)
            try:
                await asyncio.wait_for(stalled, 30)
            except OSError as e:
                print("stalled read:", e.args, e.winerror)
            for file in (f, idle):
                try:
                    await file.tell()
                except ValueError as e:
                    print(e)
            print("fileno:", f.fileno(), idle.fileno(), "close:", await f.close())
            g = q.AsyncFile(path)
            print("new file:", g.read(2).exception().args, await g.seek(3), await g.close())
            print(f"event took {elapsed:.3f} s", file=sys.stderr if elapsed > 5 else sys.stdout)
        asyncio.run(main())
    ''', tmp_path, EVENT=event)
    lines = result.stdout.splitlines()
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    assert lines[:-1] == ["handled: 1", "stalled read: (125, 'I/O operation failed') -1073741536",
                          "File not open.", "File not open.", "fileno: -1 -1 close: None",
                          "new file: ('interrupted',) 3 None"]


def test_unknown_events_are_passed_on(tmp_path):
    result = run_script('''
        for kind in (3, 4, 7, 0xFFFFFFFF):
            print(raise_event(kind))
        path = make_file(b"ab")
        async def main():
            print(await q.AsyncFile(path).read())
        asyncio.run(main())
    ''', tmp_path)
    assert_clean(result, "0\n0\n0\n0\nb'ab'\n")

