"""Serve a folder's files over HTTP with aiohttp, reading them with quorvelin.

    python examples/serve_files.py FOLDER [PORT]

GET /path answers the file's bytes, streamed in blocks; a missing file gets 404.
"""

import asyncio
import os
import sys

from aiohttp import web

import quorvelin

BLOCK = 256 * 1024


def make_app(root: str) -> web.Application:
    root = os.path.realpath(root)

    async def serve(request: web.Request) -> web.StreamResponse:
        path = os.path.realpath(os.path.join(root, request.match_info["path"]))
        if os.path.commonpath([root, path]) != root or not await quorvelin.os.isfile(path):
            raise web.HTTPNotFound()
        async with quorvelin.open(path, "rb") as f:
            response = web.StreamResponse()
            response.content_length = await f.size()
            response.content_type = "application/octet-stream"
            await response.prepare(request)
            while block := await f.read(BLOCK):
                await response.write(block)
        await response.write_eof()
        return response

    app = web.Application()
    app.router.add_get("/{path:.+}", serve)
    return app


async def serve_forever(root: str, port: int) -> None:
    runner = web.AppRunner(make_app(root))
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", port)
    await site.start()
    print(f"serving {root} on http://127.0.0.1:{runner.addresses[0][1]}/", flush=True)
    try:
        await asyncio.Event().wait()
    finally:
        await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(serve_forever(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 8080))
