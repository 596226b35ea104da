"""The 1 ms ticker that measures how long the event loop was held."""

from __future__ import annotations

import asyncio
import time

TICK_S = 0.001


class Ticker:
    """A 1 ms asyncio.sleep ticker; records when each tick was due and when it woke."""

    def __init__(self):
        self.late: list[float] = []
        self.woke: list[float] = []
        self.running = True

    async def run(self):
        clock, sleep = time.perf_counter, asyncio.sleep
        while self.running:
            due = clock() + TICK_S
            await sleep(TICK_S)
            now = clock()
            self.late.append(now - due)
            self.woke.append(now)

    def held_during(self, start: float, end: float) -> float | None:
        """Longest lateness of a tick that was due before `end` and woke after `start`.

        A tick that falls due while something holds the loop wakes only when the
        loop is free again, so its lateness is how long the loop was held, less
        up to one tick. A short window may see no such tick: then the next one
        after `start` answers for it.
        """
        late = [lateness for lateness, woke in zip(self.late, self.woke)
                if woke > start and woke - lateness < end + TICK_S]
        if late:
            return max(late)
        after = [lateness for lateness, woke in zip(self.late, self.woke) if woke > start]
        return after[0] if after else None
