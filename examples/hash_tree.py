"""Hash every file under a folder: quorvelin.os.walk lists it, reads hash it.

    python examples/hash_tree.py FOLDER

Prints one "sha256  relative/path" line per file, sorted, like sha256sum.
"""

import asyncio
import hashlib
import os
import sys

import quorvelin

BLOCK = 1 << 20


async def hash_file(path: str) -> str:
    digest = hashlib.sha256()
    async with quorvelin.open(path, "rb") as f:
        offset = 0
        while block := await f.read_at(offset, BLOCK):
            digest.update(block)
            offset += len(block)
    return digest.hexdigest()


async def hash_tree(top: str) -> list[tuple[str, str]]:
    paths = []
    async for root, _dirs, files in quorvelin.os.walk(top):
        paths += [os.path.join(root, name) for name in files]
    # A few files at a time: enough to keep the disk busy, few descriptors.
    limit = asyncio.Semaphore(16)

    async def one(path: str) -> tuple[str, str]:
        async with limit:
            return os.path.relpath(path, top), await hash_file(path)

    return sorted(await asyncio.gather(*(one(path) for path in paths)))


def main() -> None:
    for name, digest in asyncio.run(hash_tree(sys.argv[1])):
        print(f"{digest}  {name}")


if __name__ == "__main__":
    main()
