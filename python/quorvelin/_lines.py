"""Line reading shared by the binary and the text file: ``readlines`` and
``async for line in f``, built on the file's own ``readline``."""

from __future__ import annotations

from typing import AnyStr, Generic, Self

from quorvelin._arguments import optional_size


class LineReading(Generic[AnyStr]):
    """Gives a file with ``readline`` its ``readlines`` and async iteration."""

    __slots__ = ()

    async def readline(self, size: int | None = -1) -> AnyStr:
        raise NotImplementedError

    async def readlines(self, hint: int | None = -1) -> list[AnyStr]:
        """The lines to the end, or until they hold at least ``hint`` bytes or
        characters if it is > 0."""
        limit = optional_size(hint)
        lines = []
        total = 0
        while line := await self.readline():
            lines.append(line)
            total += len(line)
            if 0 < limit <= total:
                break
        return lines

    def __aiter__(self) -> Self:
        return self

    async def __anext__(self) -> AnyStr:
        line = await self.readline()
        if not line:
            raise StopAsyncIteration
        return line
