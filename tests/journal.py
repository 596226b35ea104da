"""A journal of appended records that shows every lost, doubled, torn or
reordered record: one line per record, its writer, its number and a checksum.

Run as a program it is one writer process: ``journal.py PATH WRITER COUNT LOOP``
opens PATH in "ab", prints "ready", waits for a line on stdin, appends COUNT
records and prints ``tell end`` (its file's tell() and seek(0, 2)).
"""

import asyncio
import sys
import zlib

# Records issued together before they are awaited: enough to overlap another writer.
BATCH = 50


def record(writer, number):
    """One line of varied length; the checksum covers everything before it."""
    fill = (f"{writer}{number}" * 40)[: 10 + number * 7 % 90]
    body = f"{writer}:{number:05d}:{fill}".encode()
    return body + b":%08x\n" % zlib.crc32(body)


def records(writer, count):
    return [record(writer, n) for n in range(count)]


def read_journal(data):
    """The (writer, number, end offset) of each record, in file order; a line
    that is not a whole record fails the caller's test."""
    assert data.endswith(b"\n") or not data, f"torn last record: {data[-80:]!r}"
    found, end = [], 0
    for line in data.split(b"\n")[:-1]:
        end += len(line) + 1
        body, _, checksum = line.rpartition(b":")
        assert checksum == b"%08x" % zlib.crc32(body), f"torn record at {end - len(line) - 1}"
        writer, number, _ = body.decode().split(":", 2)
        assert line + b"\n" == record(writer, int(number)), f"torn record at {end - len(line) - 1}"
        found.append((writer, int(number), end))
    return found


def check_journal(data, counts):
    """Every writer's records are found exactly once and in the order issued;
    returns the offset where each writer's last record ends."""
    found = read_journal(data)
    ends = {}
    for writer, count in counts.items():
        mine = [(number, end) for w, number, end in found if w == writer]
        assert [number for number, _ in mine] == list(range(count)), writer
        ends[writer] = mine[-1][1] if mine else 0
    assert len(found) == sum(counts.values()), "records of unknown writers"
    return ends


async def append_records(f, writer, count):
    """Appends the writer's records through f, BATCH issued at a time; returns
    each write's result."""
    results = []
    lines = records(writer, count)
    for start in range(0, count, BATCH):
        results += await asyncio.gather(*(f.write(line) for line in lines[start:start + BATCH]))
    return results


def _writer_process(path, writer, count, loop):
    import uvloop

    from _quorvelin import AsyncFile

    async def main():
        f = AsyncFile(path, "ab")
        print("ready", flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
        await append_records(f, writer, count)
        print(await f.tell(), await f.seek(0, 2), flush=True)
        await f.close()

    factory = {"asyncio": asyncio.new_event_loop, "uvloop": uvloop.new_event_loop}[loop]
    with asyncio.Runner(loop_factory=factory) as runner:
        runner.run(main())


if __name__ == "__main__":
    _writer_process(sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4])
