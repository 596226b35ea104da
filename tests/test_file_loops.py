"""A file belongs to the loop that was running when it was opened."""

import asyncio
import threading

import pytest

from _quorvelin import AsyncFile

from conftest import LOOPS

CONTENT = b"0123456789"


def call_in_other_loop(kind, call):
    """Runs call() inside a coroutine of a new loop on a new thread; returns its result."""
    result = {}

    def thread_main():
        async def inside():
            result["loop"] = asyncio.get_running_loop()
            result["value"] = call()

        with asyncio.Runner(loop_factory=LOOPS[kind]) as runner:
            runner.run(inside())

    thread = threading.Thread(target=thread_main)
    thread.start()
    thread.join()
    return result["value"], result["loop"]


@pytest.mark.parametrize("other_kind", sorted(LOOPS))
def test_futures_stay_with_the_files_loop(run, make_file, completion, other_kind):
    path = make_file(CONTENT)

    async def main():
        loop = asyncio.get_running_loop()
        f = AsyncFile(path, "r+b")
        calls = [
            lambda: f.read(4),
            lambda: f.read_at(6, 2),
            lambda: f.readinto(bytearray(2)),
            lambda: f.write_at(8, b"XY"),
            lambda: f.tell(),
            lambda: f.seek(0),
        ]
        futures = []
        for call in calls:
            future, other_loop = await asyncio.to_thread(call_in_other_loop, other_kind, call)
            assert other_loop is not loop
            assert future.get_loop() is loop
            futures.append(future)
        results = await asyncio.gather(*futures)
        await f.close()
        return results

    with completion.route(path):
        assert run(main()) == [b"0123", b"67", 2, 2, 6, 0]


def test_file_not_open_future_belongs_to_the_calling_loop(run, make_file):
    path = make_file(CONTENT)

    async def main():
        f = AsyncFile(path)
        await f.close()
        future, other_loop = await asyncio.to_thread(call_in_other_loop, "asyncio", f.read)
        assert future.get_loop() is other_loop
        with pytest.raises(ValueError, match="^File not open.$"):
            future.result()

    run(main())


@pytest.mark.parametrize("kinds", [("asyncio", "uvloop"), ("uvloop", "asyncio")])
def test_files_of_two_loops_running_at_once(make_file, kinds):
    data = {kind: (kind.encode() * 5000) for kind in kinds}
    paths = {kind: make_file(data[kind]) for kind in kinds}
    results = {}
    start = threading.Barrier(len(kinds))

    def thread_main(kind):
        async def main():
            f = AsyncFile(paths[kind])
            start.wait()
            chunks = await asyncio.gather(*(f.read(100) for _ in range(100)))
            await f.close()
            return b"".join(chunks)

        with asyncio.Runner(loop_factory=LOOPS[kind]) as runner:
            results[kind] = runner.run(asyncio.wait_for(main(), 60))

    threads = [threading.Thread(target=thread_main, args=(k,)) for k in kinds]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == {kind: data[kind][:10000] for kind in kinds}
