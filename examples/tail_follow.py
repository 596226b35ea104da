"""Follows a log as it grows, printing each new line as it arrives (``tail -f``).

    python examples/tail_follow.py LOG [--lines N] [--from-start] [--interval SECONDS]

LOG is a regular file or a FIFO. A file is followed from its end (from its start
with --from-start), and looked at again every --interval seconds once all of it
was read; a line still being written is printed when its end comes. A FIFO
gives its lines as its writer sends them, and when a writer goes the program
waits for the next one. It stops after N lines, or on SIGINT or SIGTERM.
"""

import argparse
import asyncio
import os
import signal
from collections.abc import AsyncIterator

import quorvelin


async def new_lines(path: str, from_start: bool, interval: float) -> AsyncIterator[str]:
    """The lines written to ``path``, as they come, without end."""
    while True:  # a FIFO is opened again for each of its writers
        async with quorvelin.open(path, encoding="utf-8", errors="replace") as log:
            fifo = not log.seekable()
            if not fifo and not from_start:
                await log.seek(0, os.SEEK_END)
            partial = ""
            while True:
                line = await log.readline()
                if line.endswith("\n"):
                    yield partial + line
                    partial = ""
                elif line:
                    partial += line  # its writer is still on it
                elif fifo:
                    break  # the writer has gone
                else:
                    await asyncio.sleep(interval)
        if partial:
            yield partial + "\n"


async def follow(path: str, limit: int | None, from_start: bool, interval: float) -> int:
    """Prints the new lines of ``path`` until ``limit`` of them or a stop signal;
    how many were printed."""
    printed = 0

    async def print_lines() -> None:
        nonlocal printed
        async for line in new_lines(path, from_start, interval):
            await quorvelin.stdout.write(line)
            printed += 1
            if printed == limit:
                return

    printing = asyncio.ensure_future(print_lines())
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(signum, printing.cancel)
    await asyncio.wait([printing])
    if not printing.cancelled():
        printing.result()  # its error, if it failed
    await quorvelin.stdout.flush()
    return printed


def main() -> None:
    parser = argparse.ArgumentParser(description="Print the lines added to a log as they come.")
    parser.add_argument("log", help="a regular file or a FIFO")
    parser.add_argument("--lines", type=int, help="stop after this many lines")
    parser.add_argument("--from-start", action="store_true",
                        help="begin with the lines a file already has")
    parser.add_argument("--interval", type=float, default=0.05,
                        help="seconds between looks at a file that has not grown")
    args = parser.parse_args()
    asyncio.run(follow(args.log, args.lines, args.from_start, args.interval))


if __name__ == "__main__":
    main()
