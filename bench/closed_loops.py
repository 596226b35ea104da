"""Loops closed by hand with writes still in flight: what they leave behind.

Each cycle makes a new event loop, opens a file on it, issues 16 writes of
32 KiB, drops the file without awaiting anything, runs something short with
run_until_complete and closes the loop (no asyncio.run). With --threads each
cycle runs in a thread of its own that ends once its loop is closed.

Every way runs in a fresh interpreter (the way is chosen through the
environment, and counts start clean). After the cycles the child waits up to
--settle seconds for the writes to finish and their loops to be let go, then
reports the descriptors (io_uring rings, eventfds, others) above those open
before any file (after one loop made and closed), the growth of its resident
memory since a warm-up (a loop whose file is awaited and closed), the loops
still alive, whether every byte landed, and the descriptors still above the
baseline after _quorvelin.cleanup().

    PYTHONPATH=build/dev:python .venv/bin/python bench/closed_loops.py --cycles 1000
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile

WAYS = {
    "ring": {"QUORVELIN_BACKEND": "io_uring", "QUORVELIN_DELIVERY": "loop"},
    "pool": {"QUORVELIN_BACKEND": "thread_pool", "QUORVELIN_DELIVERY": "loop"},
    "engine": {"QUORVELIN_BACKEND": "thread_pool", "QUORVELIN_DELIVERY": "engine"},
}

CHILD = r'''
import asyncio, collections, gc, json, os, sys, threading, time, weakref
import uvloop
import _quorvelin as q

CYCLES, THREADS, SETTLE, FOLDER = int(sys.argv[1]), sys.argv[2] == "1", float(sys.argv[3]), sys.argv[4]
NEW_LOOP = {"asyncio": asyncio.new_event_loop, "uvloop": uvloop.new_event_loop}[sys.argv[5]]
WRITES, SIZE = 16, 32 * 1024

def chunk(cycle, index):
    return (b"%08d:%02d|" % (cycle, index)) * (SIZE // 12) + b"#" * (SIZE % 12)

def descriptors():
    kinds = collections.Counter()
    for name in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{name}")
        except OSError:
            continue
        kinds["io_uring" if "io_uring" in target else "eventfd" if "eventfd" in target else "other"] += 1
    return kinds

def rss_kib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))

loops = []

def cycle(number):
    loop = NEW_LOOP()
    loops.append(weakref.ref(loop))
    async def issue():
        f = q.AsyncFile(os.path.join(FOLDER, f"{number}.bin"), "wb")
        for index in range(WRITES):
            f.write(chunk(number, index))
    loop.run_until_complete(issue())
    loop.run_until_complete(asyncio.sleep(0))
    loop.close()

def run_cycle(number):
    if THREADS:
        thread = threading.Thread(target=cycle, args=(number,))
        thread.start()
        thread.join()
    else:
        cycle(number)

def alive():
    gc.collect()
    return sum(ref() is not None for ref in loops)

def above(now, base):
    return {kind: now[kind] - base[kind] for kind in ("io_uring", "eventfd", "other")}

def landed(number):
    with open(os.path.join(FOLDER, f"{number}.bin"), "rb") as f:
        return f.read() == b"".join(chunk(number, index) for index in range(WRITES))

async def warm_up():
    f = q.AsyncFile(os.path.join(FOLDER, "warm-up.bin"), "wb")
    await asyncio.gather(*(f.write(chunk(-1, index)) for index in range(WRITES)))
    await f.close()

NEW_LOOP().close()  # the loop library's own descriptors, made once (libuv's signal pipe)
gc.collect()
base = descriptors()
warm = NEW_LOOP()
warm.run_until_complete(warm_up())
warm.close()
del warm
gc.collect()
base_rss = rss_kib()
started = time.monotonic()
for number in range(CYCLES):
    run_cycle(number)
issued = time.monotonic() - started
deadline = time.monotonic() + SETTLE
while (alive() or above(descriptors(), base) != dict.fromkeys(above(base, base), 0)) \
        and time.monotonic() < deadline:
    time.sleep(0.05)
settled = time.monotonic() - started - issued
report = {
    "descriptors": above(descriptors(), base),
    "rss_mib": round((rss_kib() - base_rss) / 1024, 1),
    "loops_alive": alive(),
    "settled_s": round(settled, 2),
    "issue_s": round(issued, 2),
}
q.cleanup()
gc.collect()
report["after_cleanup"] = above(descriptors(), base)
report["loops_alive_after_cleanup"] = alive()
report["all_landed"] = all(landed(number) for number in range(CYCLES))
print(json.dumps(report))
'''


def measure(way, cycles, threads, settle, loop):
    with tempfile.TemporaryDirectory(dir=os.environ.get("QV_TMP")) as folder:
        done = subprocess.run(
            [sys.executable, "-c", CHILD, str(cycles), "1" if threads else "0", str(settle),
             folder, loop],
            capture_output=True, text=True, env={**os.environ, **WAYS[way]})
    if done.returncode != 0:
        raise SystemExit(f"{way}: the child failed\n{done.stderr}")
    return json.loads(done.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cycles", type=int, default=1000)
    parser.add_argument("--ways", nargs="+", choices=list(WAYS), default=list(WAYS))
    parser.add_argument("--loop", choices=["asyncio", "uvloop"], default="asyncio")
    parser.add_argument("--threads", action="store_true",
                        help="each loop in a thread that ends after closing it")
    parser.add_argument("--settle", type=float, default=10.0,
                        help="seconds to wait after the cycles for things to be let go")
    args = parser.parse_args()
    print(f"{args.cycles} hand-closed {args.loop} loops"
          f"{' in threads that end' if args.threads else ''}, 16 x 32 KiB writes each")
    print("way     rings eventfds others  RSS MiB  loops alive  landed  settled s  after cleanup")
    for way in args.ways:
        r = measure(way, args.cycles, args.threads, args.settle, args.loop)
        d, c = r["descriptors"], r["after_cleanup"]
        print(f"{way:7} {d['io_uring']:5} {d['eventfd']:8} {d['other']:6} {r['rss_mib']:8} "
              f"{r['loops_alive']:12} {str(r['all_landed']):7} {r['settled_s']:9} "
              f"rings {c['io_uring']}, eventfds {c['eventfd']}, others {c['other']}, "
              f"loops {r['loops_alive_after_cleanup']}")


if __name__ == "__main__":
    main()
