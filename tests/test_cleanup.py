"""cleanup(): every native resource released, the engine stopped for good."""

import pytest

from scripted import assert_clean, run_script

LOOPS = ["asyncio", "uvloop"]


def test_cleanup_without_files_stops_the_engine(tmp_path):
    result = run_script('''
        assert q.cleanup() is None
        assert q.cleanup() is None
        path = make_file(b"data")
        async def main():
            try:
                q.AsyncFile(path)
            except RuntimeError as e:
                print("refused:", e)
        asyncio.run(main())
        q.configure({"buffer_size": 4096})
        print(q.get_config()["buffer_size"], q.get_backend_info()["platform"])
    ''', tmp_path)
    assert_clean(result, "refused: I/O engine is not running\n4096 linux\n")


@pytest.mark.parametrize("loop", LOOPS)
def test_cleanup_with_a_read_stalled_in_flight(tmp_path, loop, way):
    result = run_script('''
        path = make_file(b"0123456789")
        async def main():
            f = q.AsyncFile(path, "r+b")
            other = q.AsyncFile(path)
            arm(path, STALL)
            stalled = f.read(4)
            await held(1)
            q.cleanup()
            q.cleanup()
            try:
                await asyncio.wait_for(stalled, 30)
            except OSError as e:
                print("stalled read:", e.args, e.winerror)
            for name, future in [("read", f.read()), ("write", f.write(b"x")),
                                 ("seek", other.seek(1)), ("tell", other.tell())]:
                try:
                    await future
                except ValueError as e:
                    print(name, e)
            print("close:", await f.close(), await other.close())
            print("fileno:", f.fileno(), other.fileno())
        run(main())
        hooks.quorvelin_fault_clear()
        with open(path, "rb") as check:
            print(check.read())
    ''', tmp_path, LOOP=loop)
    assert_clean(result, "stalled read: (125, 'I/O operation failed') -1073741536\n"
                         "read File not open.\nwrite File not open.\n"
                         "seek File not open.\ntell File not open.\n"
                         "close: None None\nfileno: -1 -1\nb'0123456789'\n")


def test_cleanup_settles_every_write_in_flight(tmp_path, way):
    # Writes not yet started are cancelled; every write reported done is in the file.
    result = run_script('''
        path = make_file(b"")
        async def main():
            f = q.AsyncFile(path, "wb")
            writes = [f.write(bytes([i + 1]) * 4096) for i in range(64)]
            q.cleanup()
            return await asyncio.wait_for(asyncio.gather(*writes, return_exceptions=True), 30)
        outcomes = asyncio.run(main())
        with open(path, "rb") as check:
            data = check.read()
        for i, outcome in enumerate(outcomes):
            if outcome == 4096:
                assert data[i * 4096:(i + 1) * 4096] == bytes([i + 1]) * 4096, i
            else:
                assert isinstance(outcome, OSError) and outcome.args[0] == CANCELLED, outcome
        print("settled", len(outcomes))
    ''', tmp_path)
    assert_clean(result, "settled 64\n")
