"""``quorvelin.open``: an ``AsyncFile`` that closes itself at the end of an ``async with``."""

from _quorvelin import AsyncFile


class open:  # noqa: N801 - named like the builtin it mirrors
    """Open ``file`` (a path or a descriptor) inside the running event loop.

    ``async with quorvelin.open(path, "rb") as f:`` closes the file when the
    block ends, also when it ends with an exception. Descriptor arguments are
    passed on as ``AsyncFile(fd, mode, owns_fd)``.
    """

    __slots__ = ("_args", "_file")

    def __init__(self, file, mode="rb", *args):
        self._args = (file, mode, *args)
        self._file = None

    async def __aenter__(self):
        self._file = AsyncFile(*self._args)
        return self._file

    async def __aexit__(self, exc_type, exc, tb):
        file, self._file = self._file, None
        await file.close()
