"""Many concurrent reads and writes on several files, verified byte for byte."""

import asyncio
import os
import pathlib
import random

from _quorvelin import AsyncFile

FILES = 4
BLOCK = 4096
BLOCKS = 256  # per file: reads stay in the first half, writes fill the second
HALF = BLOCKS // 2 * BLOCK


def test_a_thousand_concurrent_reads_and_writes(run, tmp_path, completion):
    rng = random.Random(1234)
    originals = [rng.randbytes(BLOCK * BLOCKS) for _ in range(FILES)]
    paths = []
    for i, data in enumerate(originals):
        path = tmp_path / f"stress{i}.bin"
        path.write_bytes(data)
        paths.append(str(path))
    writes = [
        (i, b * BLOCK, rng.randbytes(rng.randrange(1, BLOCK + 1)))
        for i in range(FILES)
        for b in range(BLOCKS // 2, BLOCKS)
    ]
    reads = []
    for _ in range(FILES * 130):
        size = rng.randrange(1, 3 * BLOCK)
        reads.append((rng.randrange(FILES), rng.randrange(0, HALF - size), size))
    requests = [("read", r) for r in reads] + [("write", w) for w in writes]
    rng.shuffle(requests)

    async def main():
        files = [AsyncFile(p, "r+b") for p in paths]
        futures = []
        for kind, (i, offset, payload) in requests:
            if kind == "read":
                futures.append(files[i].read_at(offset, payload))
            else:
                futures.append(files[i].write_at(offset, payload))
        results = await asyncio.gather(*futures)
        for f in files:
            await f.close()
        return results

    with completion.route(*paths):
        results = run(main())
    assert len(results) >= 1000
    for (kind, (i, offset, payload)), got in zip(requests, results):
        if kind == "read":
            assert got == originals[i][offset:offset + payload], (i, offset, payload)
        else:
            assert got == len(payload)
    for i, path in enumerate(paths):
        expected = bytearray(originals[i])
        for j, offset, data in writes:
            if j == i:
                expected[offset:offset + len(data)] = data
        assert pathlib.Path(path).read_bytes() == bytes(expected)
