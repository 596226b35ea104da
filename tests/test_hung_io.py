"""One file whose requests hang (a network file system that stopped answering)
must not hold up the requests of other files, and nothing it held may be lost
once it answers again."""

import asyncio

from _quorvelin import AsyncFile

from conftest import Hooks

# Generous: only turns a wait behind the hung requests into a failure.
OTHER_FILE_DEADLINE = 20

HUNG_SIZE = 4096
OTHER_DATA = b"the other file's data"
OTHER_TAIL = b" and more"


def hung_record(i):
    return b"hung%04d" % i


async def until_held(hooks, count):
    while hooks.held() < count:
        await asyncio.sleep(0.001)


def test_other_files_go_on_while_every_io_thread_hangs(run, hooks, make_file):
    hung_path = make_file(bytes(HUNG_SIZE))
    other_path = make_file(OTHER_DATA)

    async def main():
        hung = AsyncFile(hung_path, "r+b")
        other = AsyncFile(other_path, "r+b")
        await hung.flush()  # flushes run on the I/O threads: they exist from here
        # Every thread there is now, base or grown by an earlier test, gets stuck.
        stuck = hooks.io_threads()
        assert stuck > 0
        with hooks.hang(hung_path, count=stuck, kind="write"):
            writes = [hung.write_at(i * 8, hung_record(i)) for i in range(stuck)]
            await asyncio.wait_for(until_held(hooks, stuck), OTHER_FILE_DEADLINE)
            # A read that misses the page cache, a write and a flush, all of which
            # need a thread (or the loop's ring) while none is free.
            hooks.arm(other_path, Hooks.MISS, kind="read")
            others = asyncio.gather(other.write_at(len(OTHER_DATA), OTHER_TAIL),
                                    other.read_at(0, len(OTHER_DATA)), other.flush())
            other_results = await asyncio.wait_for(others, OTHER_FILE_DEADLINE)
            still_hung = sum(not w.done() for w in writes)
            hooks.release_all()
            hung_results = await asyncio.gather(*writes)
        await asyncio.gather(hung.close(), other.close())
        return other_results, still_hung, hung_results

    other_results, still_hung, hung_results = run(main())
    assert other_results == [len(OTHER_TAIL), OTHER_DATA, None]
    assert still_hung == len(hung_results)
    assert hung_results == [8] * len(hung_results)
    with open(hung_path, "rb") as f:
        content = f.read()
    written = b"".join(hung_record(i) for i in range(len(hung_results)))
    assert content == written + bytes(HUNG_SIZE - len(written))
    with open(other_path, "rb") as f:
        assert f.read() == OTHER_DATA + OTHER_TAIL
