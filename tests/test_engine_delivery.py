"""Completed requests reach their futures on the file's loop, in batches.

The loops here count the engine's hand-overs: each call of the loop's
call_soon_threadsafe with the engine's drain is one batch delivered. While the
loop's thread is held up inside close() (which waits until the workers have
consumed the cancelled requests), no drain can start, so everything that
completes meanwhile goes in one batch.
"""

import asyncio
import errno
import gc
import os
import threading
import time
import weakref

import pytest
import uvloop

from _quorvelin import AsyncFile

CANCELLED = (errno.ECANCELED, "I/O operation failed")
CONTENT = b"0123456789"
TIMEOUT = 60


class Refusing(asyncio.Future):
    """A future whose set_exception completes it, then fails with an error of its own."""

    def set_exception(self, exception):
        super().set_exception(exception)
        raise LookupError("refused by the future")


def counting(base):
    class CountingLoop(base):
        """Counts the engine's hand-overs; can give out a Refusing future."""

        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.drains = 0
            self.refusing_at = None
            self.futures_made = 0

        def call_soon_threadsafe(self, callback, *args, **kwargs):
            if getattr(callback, "__name__", None) == "drain":
                self.drains += 1
            return super().call_soon_threadsafe(callback, *args, **kwargs)

        def create_future(self):
            self.futures_made += 1
            if self.futures_made == self.refusing_at:
                return Refusing(loop=self)
            return super().create_future()

    return CountingLoop


COUNTING_LOOPS = {
    "asyncio": counting(asyncio.SelectorEventLoop),
    "uvloop": counting(uvloop.Loop),
}


@pytest.fixture(params=sorted(COUNTING_LOOPS))
def run_counting(request):
    def runner(main):
        with asyncio.Runner(loop_factory=COUNTING_LOOPS[request.param]) as r:
            return r.run(asyncio.wait_for(main(), TIMEOUT))

    return runner


async def cancelled_in_one_batch(hooks, path, count, before_close=lambda reads: None):
    """Stalls `count` reads, lets close() cancel them, and returns for each read
    its outcome, with the number of drains and the order the futures finished."""
    loop = asyncio.get_running_loop()
    f = AsyncFile(path)
    hooks.arm(path, hooks.STALL, count=count)
    reads = [f.read_at(i, 1) for i in range(count)]
    hooks.wait_held(count)
    finished = []
    for i, read in enumerate(reads):
        read.add_done_callback(lambda _, i=i: finished.append(i))
    before_close(reads)
    await f.close()
    outcomes = await asyncio.gather(*reads, return_exceptions=True)
    shown = []
    for outcome in outcomes:
        if isinstance(outcome, asyncio.CancelledError):
            shown.append("cancelled by the program")
        else:
            shown.append((type(outcome), outcome.args))
    return shown, loop.drains, finished


def test_results_completed_together_go_in_one_drain_in_order(run_counting, make_file, hooks,
                                                             capsys):
    path = make_file(CONTENT)
    outcomes, drains, finished = run_counting(lambda: cancelled_in_one_batch(hooks, path, 5))
    assert outcomes == [(OSError, CANCELLED)] * 5
    assert drains == 1
    assert finished == [0, 1, 2, 3, 4]
    assert capsys.readouterr().err == ""


def test_a_future_cancelled_before_its_result_is_skipped_silently(run_counting, make_file, hooks,
                                                                  capsys):
    path = make_file(CONTENT)

    def cancel_the_third(reads):
        reads[2].cancel()

    outcomes, drains, finished = run_counting(
        lambda: cancelled_in_one_batch(hooks, path, 5, cancel_the_third))
    assert outcomes == [(OSError, CANCELLED)] * 2 + ["cancelled by the program"] + [
        (OSError, CANCELLED)] * 2
    assert drains == 1
    # The cancelled future finished first, when the program cancelled it.
    assert finished == [2, 0, 1, 3, 4]
    assert capsys.readouterr().err == ""


def test_a_setter_that_fails_is_reported_and_the_batch_goes_on(run_counting, make_file, hooks,
                                                               capsys):
    path = make_file(CONTENT)

    async def main():
        asyncio.get_running_loop().refusing_at = 2  # the second read's future
        return await cancelled_in_one_batch(hooks, path, 3)

    outcomes, drains, finished = run_counting(main)
    assert outcomes == [(OSError, CANCELLED)] * 3
    assert drains == 1
    assert finished == [0, 1, 2]
    err = capsys.readouterr().err
    assert err.count("Traceback") == 1
    assert "LookupError: refused by the future" in err


def test_a_closed_loops_results_are_released_quietly_and_the_loop_let_go(make_file, hooks,
                                                                         capsys, way):
    # Its futures can never be awaited: nothing is reported, nothing retried.
    # Nobody will run the loop again, so what reaches its port is taken
    # elsewhere: the file's descriptor closes and the loop can be collected.
    path = make_file(CONTENT)
    loop = asyncio.new_event_loop()

    async def issue():
        f = AsyncFile(path)
        hooks.arm(path, hooks.STALL, count=2)
        return f, [f.read_at(0, 2), f.read_at(2, 2)]

    f, reads = loop.run_until_complete(issue())
    loop.close()
    hooks.release_all()
    hooks.arm(path, hooks.STALL)
    late = f.read_at(4, 2)
    fd = f.fileno()
    f._close_impl()  # cancels the stalled read; its result goes to the closed loop too
    deadline = time.monotonic() + TIMEOUT
    while f.fileno() != -1 or hooks.held():
        assert time.monotonic() < deadline
        time.sleep(0.005)
    time.sleep(0.1)  # room for retries, if any were made
    assert capsys.readouterr().err == ""
    assert not any(read.done() for read in reads + [late])
    ref = weakref.ref(loop)
    del loop, reads, late
    while ref() is not None or os.path.exists(f"/proc/self/fd/{fd}"):
        assert time.monotonic() < deadline, "the closed loop or its file was kept"
        gc.collect()
        time.sleep(0.005)


def test_a_result_reaches_the_files_loop_after_the_calling_loop_has_gone(run, make_file, hooks):
    path = make_file(CONTENT)

    def read_from_a_short_lived_loop(f):
        async def issue():
            return f.read(4), asyncio.get_running_loop()

        return asyncio.run(issue())

    async def main():
        f = AsyncFile(path)
        hooks.arm(path, hooks.STALL)
        read, other = await asyncio.to_thread(read_from_a_short_lived_loop, f)
        assert other.is_closed()
        assert read.get_loop() is asyncio.get_running_loop()
        hooks.release_all()
        data = await read
        await f.close()
        return data

    assert run(main()) == b"0123"


def test_threads_of_loops_get_only_their_own_results(make_file, hooks, way):
    # Many loops, each in its own thread and with its own port (and ring), or
    # with the workers delivering to all of them at once: every result arrives,
    # on its own loop, right. Every read takes the asynchronous way.
    threads = 6
    per_thread = 200
    paths = [make_file(bytes([n]) * 4096) for n in range(threads)]
    for path in paths:
        hooks.arm(path, hooks.MISS, count=per_thread)
    start = threading.Barrier(threads)
    errors = []

    def worker(n):
        async def main():
            loop = asyncio.get_running_loop()
            f = AsyncFile(paths[n])
            start.wait()
            futures = [f.read_at(i % 4096, 1) for i in range(per_thread)]
            assert all(future.get_loop() is loop for future in futures)
            results = await asyncio.gather(*futures)
            await f.close()
            assert results == [bytes([n])] * per_thread

        factory = uvloop.new_event_loop if n % 2 else asyncio.new_event_loop
        try:
            with asyncio.Runner(loop_factory=factory) as r:
                r.run(asyncio.wait_for(main(), TIMEOUT))
        except BaseException as e:  # reported by the main thread
            errors.append((n, repr(e)))

    workers = [threading.Thread(target=worker, args=(n,)) for n in range(threads)]
    for thread in workers:
        thread.start()
    for thread in workers:
        thread.join()
    assert errors == []


# ---------------------------------------------------------------- the loop's own port


class NoReaders(asyncio.SelectorEventLoop):
    """A loop that cannot watch descriptors, as some loops on other systems."""

    def add_reader(self, *args):
        raise NotImplementedError


def reader_count(loop):
    if isinstance(loop, asyncio.SelectorEventLoop):
        return len(loop._selector.get_map()) - 1  # less the loop's own self-pipe
    return None  # uvloop does not show its readers


@pytest.mark.parametrize("factory", [NoReaders, asyncio.new_event_loop],
                         ids=["no-readers", "readers"])
def test_a_loop_without_readers_gets_its_results_through_the_workers(make_file, hooks, factory):
    # Both reach every result; the one that cannot watch a port has no reader,
    # the other keeps watching its port for its next file.
    path = make_file(CONTENT)

    async def main():
        loop = asyncio.get_running_loop()
        f = AsyncFile(path)
        watching = reader_count(loop)
        with hooks.stall(path, count=3):
            reads = [f.read_at(i, 2) for i in range(3)]
            hooks.wait_held(3)
            hooks.release_all()
            results = await asyncio.gather(*reads)
        await f.close()
        return results, watching, reader_count(loop)

    with asyncio.Runner(loop_factory=factory) as r:
        results, watching, after = r.run(asyncio.wait_for(main(), TIMEOUT))
    assert results == [b"01", b"12", b"23"]
    assert (watching, after) == ((0, 0) if factory is NoReaders else (1, 1))


def test_more_completions_than_one_callback_takes_all_arrive_in_order(run, make_file, hooks):
    # Far more than one reader callback dispatches: the rest come on later calls.
    path = make_file(bytes(range(256)) * 16)
    count = 1500

    async def main():
        f = AsyncFile(path)
        with hooks.stall(path, count=count):
            reads = [f.read_at(i, 1) for i in range(count)]
            hooks.wait_held(count)
            hooks.release_all()
            results = await asyncio.gather(*reads)
        await f.close()
        return results

    assert run(main()) == [bytes([i % 256]) for i in range(count)]
