"""A process made by fork: the child gets an engine of its own, files it inherited
fail there with one clear error, and the parent goes on as if nothing happened.
Each scenario runs in a fresh interpreter, since forking changes the process."""

import textwrap

import pytest

from scripted import assert_clean, run_script

LOOPS = ["asyncio", "uvloop"]

# Python warns that forking a process with threads may deadlock the child; the
# engine's threads are what this file is about.
FORKING = '''
import warnings
warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)

MISS = 6

def pending(path):
    """Every later request on path goes the asynchronous way and through a completion port."""
    st = os.stat(path)
    assert hooks.quorvelin_fault_arm(st.st_dev, st.st_ino, 3, MISS, 0, 2**32 - 1) == 0

async def round_trip(path, data):
    f = q.AsyncFile(path, "w+b")
    await f.write(data)
    await f.flush()
    back = await f.read_at(0, len(data))
    await f.close()
    return back == data

INHERITED_CALLS = [("read",), ("read_at", 0, 1), ("write", b"x"), ("write_at", 0, b"x"),
                   ("seek", 0), ("flush",), ("tell",), ("truncate", 0),
                   ("readinto", bytearray(1))]

async def inherited_outcomes(f):
    """What each future-returning method of a file opened before the fork gives."""
    outcomes = set()
    for name, *args in INHERITED_CALLS:
        try:
            outcomes.add(("result", await getattr(f, name)(*args)))
        except Exception as e:
            outcomes.add((type(e).__name__, str(e)))
    return outcomes

def wait_child(pid):
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)
'''


def run_forking(body, tmp_path, **names):
    return run_script(FORKING + textwrap.dedent(body), tmp_path, **names)


@pytest.mark.parametrize("loop", LOOPS)
def test_child_and_parent_both_work_and_the_child_refuses_inherited_files(tmp_path, loop, way):
    result = run_forking('''
        inherited = make_file(b"parent data")
        async def open_inherited():
            return q.AsyncFile(inherited, "r+b")
        loop = asyncio.new_event_loop()
        f = loop.run_until_complete(open_inherited())

        pid = os.fork()
        if pid == 0:
            async def child():
                mine = make_file(b"")
                pending(mine)
                ok = await round_trip(mine, b"child" * 100_000)
                outcomes = await inherited_outcomes(f)
                fd = f.fileno()
                closed = await f.close()
                return ok, outcomes, fd, closed
            ok, outcomes, fd, closed = run(child())
            expected = {("RuntimeError", "file was opened in the parent process")}
            os._exit(0 if (ok, outcomes, fd, closed) == (True, expected, -1, None) else 1)

        assert wait_child(pid) == 0
        async def parent():
            data = await f.read()
            await f.write_at(0, b"P")
            await f.close()
            mine = make_file(b"")
            pending(mine)
            return data, await round_trip(mine, b"parent" * 100_000)
        assert loop.run_until_complete(parent()) == (b"parent data", True)
        loop.close()
        assert open(inherited, "rb").read() == b"Parent data"
        print("ok")
    ''', tmp_path, LOOP=loop)
    assert_clean(result, "ok\n")


def test_a_grandchild_refuses_what_its_parent_opened(tmp_path):
    result = run_forking('''
        path = make_file(b"data")
        child = os.fork()
        if child == 0:
            async def open_file():
                return q.AsyncFile(path, "rb")
            loop = asyncio.new_event_loop()
            f = loop.run_until_complete(open_file())
            grandchild = os.fork()
            if grandchild == 0:
                async def use():
                    return await inherited_outcomes(f), await round_trip(make_file(b""), b"x" * 100_000)
                outcomes, ok = run(use())
                expected = {("RuntimeError", "file was opened in the parent process")}
                os._exit(0 if (outcomes, ok) == (expected, True) else 1)
            code = wait_child(grandchild)
            data = loop.run_until_complete(f.read())
            os._exit(code if data == b"data" else 2)
        print(wait_child(child))
    ''', tmp_path)
    assert_clean(result, "0\n")


@pytest.mark.parametrize("loop", LOOPS)
def test_multiprocessing_fork_children_use_files(tmp_path, loop, way):
    result = run_forking('''
        import multiprocessing

        def work(path, queue):
            pending(path)
            queue.put(run(round_trip(path, os.path.basename(path).encode() * 50_000)))

        if __name__ == "__main__":
            # The parent uses the module before it forks, so its engine runs.
            assert run(round_trip(make_file(b""), b"before"))
            context = multiprocessing.get_context("fork")
            queue = context.Queue()
            workers = [context.Process(target=work, args=(make_file(b""), queue)) for _ in range(3)]
            for w in workers:
                w.start()
            results = [queue.get(timeout=60) for _ in workers]
            for w in workers:
                w.join(60)
            print(results, [w.exitcode for w in workers])
            assert run(round_trip(make_file(b""), b"after"))
    ''', tmp_path, LOOP=loop)
    assert_clean(result, "[True, True, True] [0, 0, 0]\n")


@pytest.mark.no_sanitizer("AddressSanitizer's allocator can stay locked in the child by a parent's thread")
def test_a_request_in_flight_at_the_fork_completes_in_the_parent_only(tmp_path, way):
    result = run_forking('''
        path = make_file(b"stalled data")
        loop = asyncio.new_event_loop()

        async def start():
            f = q.AsyncFile(path, "rb")
            arm(path, STALL)
            read = f.read()
            await held(1)
            return f, read
        f, read = loop.run_until_complete(start())

        pid = os.fork()
        if pid == 0:
            # The stalled request and the thread holding it stayed with the parent.
            assert hooks.quorvelin_fault_held() == 0
            assert run(round_trip(make_file(b""), b"child" * 100_000))
            sys.exit(0)  # a normal exit: the child's own engine stops at exit

        assert wait_child(pid) == 0
        hooks.quorvelin_fault_release()
        print(loop.run_until_complete(read))
        loop.run_until_complete(f.close())
        loop.close()
    ''', tmp_path)
    assert_clean(result, "b'stalled data'\n")


def test_a_child_of_a_stopped_engine_stays_stopped(tmp_path):
    result = run_forking('''
        q.cleanup()
        pid = os.fork()
        if pid == 0:
            async def child():
                try:
                    q.AsyncFile(make_file(b""), "rb")
                except RuntimeError as e:
                    return str(e)
            os._exit(0 if run(child()) == "I/O engine is not running" else 1)
        print(wait_child(pid))
    ''', tmp_path)
    assert_clean(result, "0\n")
