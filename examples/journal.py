"""Several writers append records to one journal at the same time.

    python examples/journal.py JOURNAL [WRITERS] [RECORDS]

The writers share one file opened in append mode; every record is one write, and
writes at the end of a file land whole, in the order they were made, so no two
records mix. The journal is read back line by line to count them.
"""

import asyncio
import sys

import quorvelin


async def writer(journal: quorvelin.AsyncTextFile, number: int, records: int) -> None:
    for record in range(records):
        await journal.write(f"writer {number} record {record}\n")


async def run(path: str, writers: int, records: int) -> dict[str, int]:
    async with quorvelin.open(path, "a", encoding="utf-8") as journal:
        await asyncio.gather(*(writer(journal, n, records) for n in range(writers)))
    counts: dict[str, int] = {}
    async with quorvelin.open(path, encoding="utf-8") as journal:
        async for line in journal:
            who = " ".join(line.split()[:2])
            counts[who] = counts.get(who, 0) + 1
    return counts


if __name__ == "__main__":
    args = sys.argv[1:]
    counts = asyncio.run(run(args[0], int(args[1]) if len(args) > 1 else 4,
                             int(args[2]) if len(args) > 2 else 1000))
    for who, count in sorted(counts.items()):
        print(f"{who}: {count}")
