"""The engine's stop as the engine sees it: never restarted, nothing leaked by a
refused open, cancelled results handed to every loop still running, and an exit
that does not wait on loops left running in other threads."""

import textwrap

import pytest

from scripted import assert_clean, run_script

LOOPS = ["asyncio", "uvloop"]

LOOP_FACTORY = '''
import uvloop
factory = {"asyncio": asyncio.new_event_loop, "uvloop": uvloop.new_event_loop}[LOOP]
def run(coro):
    with asyncio.Runner(loop_factory=factory) as runner:
        return runner.run(coro)

async def outcome(future):
    try:
        return repr(await asyncio.wait_for(future, 30))
    except Exception as e:
        return f"{type(e).__name__} {e.args}"
'''


def scenario(loop, body, tmp_path, **names):
    settings = "".join(f"{name} = {value}\n" for name, value in {"LOOP": repr(loop), **names}.items())
    return run_script(settings + LOOP_FACTORY + textwrap.dedent(body), tmp_path)


@pytest.mark.parametrize("loop", LOOPS)
def test_a_stopped_engine_refuses_opens_and_stays_stopped(tmp_path, loop):
    result = scenario(loop, '''
        path = make_file(b"0123456789")
        def descriptors():
            return sorted(os.listdir("/proc/self/fd"))
        async def main():
            f = q.AsyncFile(path)
            print(await f.read(2))
            q.cleanup()
            before = descriptors()
            for mode in ("rb", "r+b", "wb", "ab"):
                try:
                    q.AsyncFile(path, mode)
                except RuntimeError as e:
                    print(mode, e)
            print("descriptors kept:", descriptors() == before)
        run(main())
    ''', tmp_path)
    assert_clean(result, "b'01'\n"
                         "rb I/O engine is not running\nr+b I/O engine is not running\n"
                         "wb I/O engine is not running\nab I/O engine is not running\n"
                         "descriptors kept: True\n")


def test_importing_again_does_not_restart_a_stopped_engine(tmp_path):
    result = scenario("asyncio", '''
        path = make_file(b"0123456789")
        q.cleanup()
        del sys.modules["_quorvelin"]
        import _quorvelin
        async def main():
            try:
                q.AsyncFile(path)
            except RuntimeError as e:
                print(e)
        run(main())
    ''', tmp_path)
    # Only the engine's answer is looked at: what a second import itself prints
    # is the module's business.
    assert (result.returncode, result.stdout) == (0, "I/O engine is not running\n"), result.stderr


@pytest.mark.parametrize("loop", LOOPS)
def test_cleanup_hands_cancelled_results_to_a_loop_running_in_another_thread(tmp_path, loop, way):
    result = scenario(loop, '''
        path = make_file(b"0123456789")
        other_path = make_file(b"abcdef")
        issued = threading.Event()
        results = {}

        def other_thread():
            async def other_main():
                f = q.AsyncFile(other_path)
                arm(other_path, STALL)
                read = f.read(3)
                await held(1)
                issued.set()
                results["other"] = await outcome(read)
            run(other_main())

        async def main():
            thread = threading.Thread(target=other_thread)
            thread.start()
            await asyncio.to_thread(issued.wait)
            f = q.AsyncFile(path)
            arm(path, STALL)
            read = f.read(4)
            await held(2)
            q.cleanup()
            print("own:", await outcome(read))
            await asyncio.to_thread(thread.join)
            print("other:", results["other"])
        run(main())
    ''', tmp_path)
    assert_clean(result, "own: OSError (125, 'I/O operation failed')\n"
                         "other: OSError (125, 'I/O operation failed')\n")


@pytest.mark.parametrize("loop", LOOPS)
@pytest.mark.parametrize("fault", ["STALL", "HANG"])
def test_exit_while_a_loop_in_a_daemon_thread_awaits_held_requests(tmp_path, loop, fault, way):
    result = scenario(loop, '''
        path = make_file(b"0123456789")
        started = threading.Event()

        def daemon():
            async def main():
                f = q.AsyncFile(path)
                arm(path, FAULT, count=2)
                reads = [f.read_at(0, 2), f.read_at(2, 2)]
                await held(2)
                started.set()
                await asyncio.gather(*reads, return_exceptions=True)
                await asyncio.Event().wait()
            run(main())

        threading.Thread(target=daemon, daemon=True).start()
        started.wait(30)
        print("exiting")
    ''', tmp_path, FAULT=fault)
    assert_clean(result, "exiting\n")
