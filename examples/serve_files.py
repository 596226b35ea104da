"""Serve a folder's files over HTTP with aiohttp, reading them with quorvelin.

    python examples/serve_files.py FOLDER [PORT]

GET /path answers the file's bytes, streamed in blocks; a Range header gets its
part (206), an unsatisfiable one 416; a missing file gets 404.
"""

import asyncio
import os
import sys

from aiohttp import web

import quorvelin

BLOCK = 256 * 1024


def requested_part(request: web.Request, size: int) -> tuple[int, int]:
    """The [start, stop) of the one range asked for, or 416 when it lies outside the file."""
    try:
        part = request.http_range
    except ValueError:
        raise web.HTTPRequestRangeNotSatisfiable(headers={"Content-Range": f"bytes */{size}"})
    start, stop, _ = part.indices(size)
    if start >= stop:
        raise web.HTTPRequestRangeNotSatisfiable(headers={"Content-Range": f"bytes */{size}"})
    return start, stop


def make_app(root: str) -> web.Application:
    root = os.path.realpath(root)

    async def serve(request: web.Request) -> web.StreamResponse:
        # realpath reads links: off the loop's thread, as every file-system call.
        path = await quorvelin.os.path.realpath(os.path.join(root, request.match_info["path"]))
        if os.path.commonpath([root, path]) != root or not await quorvelin.os.isfile(path):
            raise web.HTTPNotFound()
        async with quorvelin.open(path, "rb") as f:
            size = await f.size()
            start, stop, status = 0, size, 200
            if "Range" in request.headers:
                start, stop = requested_part(request, size)
                status = 206
            response = web.StreamResponse(status=status)
            if status == 206:
                response.headers["Content-Range"] = f"bytes {start}-{stop - 1}/{size}"
            response.headers["Accept-Ranges"] = "bytes"
            response.content_length = stop - start
            response.content_type = "application/octet-stream"
            await response.prepare(request)
            # read_at leaves the position alone, so each block is one request.
            for offset in range(start, stop, BLOCK):
                await response.write(await f.read_at(offset, min(BLOCK, stop - offset)))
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
