"""Benchmark quorvelin against a plain synchronous loop, run_in_executor, aiofiles and aiofile.

    .venv/bin/python bench/run.py                 # quick mode, about 3 minutes
    .venv/bin/python bench/run.py --full          # longer rounds, more of them
    .venv/bin/python bench/run.py --workloads 1,3 --out /tmp/bench

Workloads: 1 cached 4 KiB random reads (64 in flight), 2 cached 1 MiB sequential
reads, 3 evicted 4 KiB random reads (64 in flight), 4 4 KiB writes (one at a
time and 64 in flight), 5 event-loop lag during 3 and 4, 6 resident memory,
7 loop held: the longest the loop is held by one flush(), truncate(), close()
with writes in flight, dropped file, or large cached read (held.py), 8 line
iteration of a cached text file, 9 os.stat of many files (one at a time and 64
in flight). A contender without the call a workload needs sits it out.
aiofile runs twice: on caio's default context and on one without SQPOLL.
quorvelin runs four ways: its defaults on asyncio and on uvloop, the thread
pool backend, and the thread pool with the engine threads' delivery.
Writes bench/results/latest.{json,md,png} unless told otherwise.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

import goals
import held
import machine
import plan
import report
import stats
from contenders import CONTENDERS
from workers import WorkerDied, WorkerProcess

REPO = Path(__file__).resolve().parent.parent
DEFAULT_OUT = REPO / "bench" / "results"
DEFAULT_SEED = 20240611
HELD_MARGIN_S = 30.0


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    mode = p.add_mutually_exclusive_group()
    mode.add_argument("--full", action="store_true", help="full mode: more operations and rounds")
    mode.add_argument("--smoke", action="store_true", help="tiny sizes: checks the harness only")
    p.add_argument("--workloads", default="1,2,3,4,5,6,7,8,9",
                   help="comma-separated subset of 1-9")
    p.add_argument("--contenders", default=",".join(CONTENDERS),
                   help="comma-separated subset of: " + ", ".join(CONTENDERS))
    p.add_argument("--out", type=Path, default=DEFAULT_OUT, help="directory for latest.{json,md,png}")
    p.add_argument("--json", type=Path, help="where to write the JSON (default OUT/latest.json)")
    p.add_argument("--scratch", type=Path, default=REPO / "build",
                   help="where the temporary files go (a disk, not tmpfs; default build/)")
    p.add_argument("--seed", type=int, default=DEFAULT_SEED)
    args = p.parse_args(argv)
    args.mode = "full" if args.full else "smoke" if args.smoke else "quick"
    args.contenders = [c.strip() for c in args.contenders.split(",") if c.strip()]
    unknown = set(args.contenders) - set(CONTENDERS)
    if unknown:
        p.error(f"unknown contender(s): {', '.join(sorted(unknown))}")
    try:
        args.workloads, args.held = plan.select_workloads(args.workloads)
    except ValueError as error:
        p.error(str(error))
    return args


class Run:
    """Spawns the contenders, runs the interleaved rounds, and keeps the raw results."""

    def __init__(self, args, scratch: str, inputs: dict, progress):
        self.args, self.scratch, self.progress = args, scratch, progress
        self.inputs = inputs   # what each kind of workload reads, see create_inputs
        self.sizes = plan.SIZES[args.mode]
        self.workers: dict[str, WorkerProcess] = {}
        self.contenders: dict[str, dict] = {}
        self.raw: dict[str, dict[str, list]] = {}
        self.warmup: dict[str, dict[str, str | None]] = {}
        self.ops: dict[str, int] = {}
        self.held_sizes = held.HELD_SIZES[args.mode]
        self.held_raw: dict[str, dict[str, list]] = {}
        # Taken before anything runs: others may commit while the rounds go on.
        self.source = machine.git_state(str(REPO))

    def start(self) -> None:
        for name in self.args.contenders:
            entry = {"available": False, "reason": None, "info": {}, "notes": "",
                     "idle_lag": None, "memory": {"start": None, "after": {}}}
            self.contenders[name] = entry
            try:
                worker = WorkerProcess(name)
            except WorkerDied as error:
                entry["reason"] = str(error)
                continue
            hello = worker.hello
            if not hello["ok"]:
                entry["reason"] = hello["unavailable"]
                worker.close()
                continue
            self.workers[name] = worker
            entry.update(available=True, info=hello["info"], notes=hello["notes"],
                         idle_lag=stats.lag_summary(hello["idle_lag"]),
                         memory={"start": {k: hello[k] for k in ("rss_mib", "peak_mib")},
                                 "after": {}})

    def available(self) -> list[str]:
        return [n for n, c in self.contenders.items() if c["available"]]

    def taking_part(self, workload: plan.Workload) -> list[str]:
        return [n for n in self.available() if workload.kind in CONTENDERS[n].kinds]

    def run_workload(self, workload: plan.Workload) -> None:
        data = self.inputs[workload.kind]
        job = plan.job_for(workload, self.sizes, data, self.args.seed)
        self.ops[workload.wid] = plan.ops_per_round(job)
        names = self._revive(self.taking_part(workload))
        for name in names:
            path = os.path.join(self.scratch, f"write-{name}.dat")
            self._call(name, {"cmd": "prepare", "job": job, "path": path}, workload.wid)
        self.raw[workload.wid] = {name: [] for name in names}
        self.warmup[workload.wid] = {}
        if workload.kind in ("random", "seq", "lines") and not workload.evict:
            warm_page_cache(data.path)
        for name in names:
            reply = self._round(name, workload, data, verify=True)
            self.warmup[workload.wid][name] = reply.get("problem") or reply.get("error")
        title = plan.title_of(workload, self.sizes)
        for number in range(plan.rounds_of(workload, self.sizes)):
            for name in names:
                self.progress(f"{workload.wid}. {title}: {name}, round {number + 1}")
                self.raw[workload.wid][name].append(self._round(name, workload, data, verify=False))
        for name in names:
            reply = self._call(name, {"cmd": "finish"}, workload.wid)
            if reply.get("ok"):
                self.contenders[name]["memory"]["after"][workload.wid] = {
                    k: reply[k] for k in ("rss_mib", "peak_mib")}
                self.contenders[name]["info"] = reply["info"]

    def _round(self, name: str, workload: plan.Workload, data, verify: bool) -> dict:
        if workload.evict:
            evict(data.path)
        reply = self._call(name, {"cmd": "round", "verify": verify, "lag": workload.lag},
                           workload.wid)
        self.progress(None)
        if not reply.get("ok"):
            return {"error": reply.get("error", "failed")}
        reply["verified"] = verify
        return reply

    def held_cases(self) -> list[held.Case]:
        return held.select_cases(self.available())

    def run_held(self, case: held.Case) -> None:
        """Rounds of one loop-held case, interleaved across the contenders it applies to."""
        names = self._revive([n for n in self.available() if n in case.contenders])
        self.held_raw[case.cid] = {name: [] for name in names}
        # Room for every phase to run into its time-out, and for the case's preparation.
        timeout = self.held_sizes.case_timeout_s * len(case.phases) + HELD_MARGIN_S
        for number in range(self.held_sizes.repeats):
            for name in names:
                self.progress(f"7. loop held, {case.cid}: {name}, round {number + 1}")
                path = os.path.join(self.scratch, f"held-{name}.dat")
                reply = self._call(name, {"cmd": "held", "case": case.cid, "mode": self.args.mode,
                                          "path": path}, f"7 ({case.cid})", timeout)
                if not reply.get("ok"):
                    reply = {"error": reply.get("error", "failed")}
                elif reply.get("restart") and name in self.workers:
                    self.workers.pop(name).kill()  # what the case left behind is unknown
                self.held_raw[case.cid][name].append(
                    {k: v for k, v in reply.items() if k not in ("ok", "restart")})
                self._revive([name])
                self.progress(None)

    def _call(self, name: str, message: dict, wid: str, timeout: float | None = None) -> dict:
        worker = self.workers.get(name)
        if worker is None:
            return {"ok": False, "error": "worker process ended earlier in this workload"}
        try:
            return worker.call(message, timeout or self.sizes.round_timeout_s)
        except WorkerDied as error:
            del self.workers[name]
            return {"ok": False, "error": f"{error} during workload {wid}"}

    def _revive(self, names: list[str]) -> list[str]:
        """A contender whose process died in one workload gets a fresh one for the next."""
        for name in names:
            if name not in self.workers:
                try:
                    worker = WorkerProcess(name)
                    if worker.hello["ok"]:
                        self.workers[name] = worker
                except WorkerDied:
                    pass
        return names

    def close(self) -> None:
        for worker in self.workers.values():
            worker.close()


def warm_page_cache(path: str) -> None:
    with open(path, "rb", buffering=0) as f:
        while f.read(plan.CHUNK):
            pass


def evict(path: str) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def strip_lag(round_: dict) -> dict:
    """Raw rounds for the JSON: everything but the thousands of ticker samples."""
    return {k: v for k, v in round_.items() if k not in ("lag", "ok")}


def summarise(run: Run, args, started: float, scratch: str) -> dict:
    workloads, api_workloads = [], []
    summaries = {}
    for workload in args.workloads:
        if workload.wid not in run.raw:
            continue
        job_ops = run.ops[workload.wid]
        summary, references = stats.summarise_workload(run.raw[workload.wid], job_ops,
                                                       workload.unit)
        for name, problem in run.warmup[workload.wid].items():
            if problem:
                summary[name]["problems"].append(f"verification round: {problem}")
        summaries[workload.wid] = summary
        # "workloads" keeps to the data file's, as its readers expect.
        into = api_workloads if workload.kind in plan.API_KINDS else workloads
        into.append({"wid": workload.wid, "title": plan.title_of(workload, run.sizes),
                     "unit": workload.unit, "depth": workload.depth, "ops_per_round": job_ops,
                     "rounds": plan.rounds_of(workload, run.sizes), "summary": summary,
                     "references": references,
                     "raw": {n: [strip_lag(r) for r in rs]
                             for n, rs in run.raw[workload.wid].items()}})
    held_summaries = {cid: stats.summarise_held(raw) for cid, raw in run.held_raw.items()}
    held_cases = [{"cid": case.cid, "contenders": list(held_summaries[case.cid]),
                   "phases": {p: held.phase_title(case, p, run.held_sizes) for p in case.phases},
                   "summary": held_summaries[case.cid], "raw": run.held_raw[case.cid]}
                  for case in held.CASES if case.cid in held_summaries]
    info = machine.describe(scratch)
    info["source"] = run.source
    results = {"schema": 1, "mode": args.mode, "seed": args.seed,
               "started": time.strftime("%Y-%m-%dT%H:%M:%S%z", time.localtime(started)),
               "duration_s": time.time() - started, "command": " ".join(sys.argv),
               "machine": info, "file_mib": run.sizes.file_mib,
               "contenders": run.contenders, "workloads": workloads,
               "api_workloads": api_workloads,
               "held": {"rounds": run.held_sizes.repeats, "cases": held_cases},
               "goals": goals.evaluate(summaries, held_summaries)}
    results["notes"] = run_notes(results, scratch) + api_notes(run)
    return results


def api_notes(run: Run) -> list[str]:
    notes = []
    text = run.inputs.get("lines")
    if text:
        notes.append(
            f"Workload 8: a {plan.text_size(run.sizes)} file of printable ASCII, "
            f"{text.lines:,} lines of {text.size / text.lines:.0f} bytes on "
            "average (spread geometrically, some empty), in the page cache; each round opens it "
            "(untimed) with encoding='utf-8' and iterates over its lines. MB/s = 10^6 "
            f"characters (bytes) per second: lines/s = MB/s x 10^6 / {text.size / text.lines:.0f}. "
            "The verification round counts the lines and checks the crc32 of them all joined "
            "against the file; timed rounds check the character count. "
            f"{run.sizes.api_rounds} timed rounds.")
    if "stat" in run.inputs:
        notes.append(
            f"Workload 9: {run.sizes.stat_files:,} files of seeded sizes under 8 KiB, made once "
            "in the scratch folder; each round stats them (9a: the first "
            f"{run.sizes.stat_serial:,}, one at a time; 9b: all, 64 tasks on the loop pulling "
            "paths from one iterator). The verification round compares every st_size with the "
            "file's size; timed rounds check the sum of st_size. "
            f"{run.sizes.api_rounds} timed rounds.")
    return notes


def run_notes(results: dict, scratch: str) -> list[str]:
    rounds = results["workloads"][0]["rounds"] if results["workloads"] else 0
    held_rounds = results["held"]["rounds"]
    notes = [
        f"Data file: {results['file_mib']} MiB of seeded random bytes in {scratch} "
        f"({results['machine']['scratch_fs']}), fsynced, removed afterwards.",
        "Each contender runs in its own process. Per workload: one warm-up round that also "
        f"verifies (crc32 of every read against the data), then {rounds} timed rounds interleaved "
        "across contenders (A B C A B C). Timed read rounds check byte counts; write rounds read "
        "the file back and compare checksums after every round.",
        "Throughput: median (min-max) over timed rounds. Ratios: median (min-max) of per-round "
        "ratios. GB/s = 10^9 bytes/s. CPU us/op: process CPU time, all threads, per operation.",
        "Workload 3: the file's pages are dropped (posix_fadvise DONTNEED) before every round.",
        "Loop lag (workload 5): a 1 ms asyncio.sleep ticker on the contender's loop during "
        "workloads 3 and 4; lateness = wake-up minus due time (perf_counter), timed rounds pooled. "
        "The sync loop blocks the loop for the whole round.",
        "Memory (workload 6): VmRSS of each contender's process after gc.collect() and "
        "malloc_trim(0), at start and right after each workload's last round. The JSON also "
        "has VmHWM (peak), which includes the verification round's stored reads.",
        "uvloop's timers run on a millisecond clock, so a tick can wake slightly early: "
        "negative lateness is reported as measured.",
        "Loop held (workload 7): the same 1 ms ticker runs through each case; a timed call's "
        "figure is the longest lateness of a tick that fell due while it ran (the loop was held "
        "that long, less up to one tick). 'Call' is the wall time from the call to the end of "
        "its await. Files are prepared untimed; 20 ms of free ticks separate the timed calls "
        f"and the checks after them. {held_rounds} round(s) per case, interleaved; goals take "
        "the median round. A call that does not finish within the case's time-out is reported "
        "as failed, and its worker process is replaced (killed if it does not answer).",
        "Loop held, peers: aiofile's flush is AIOFile.fsync() (it has no flush); aiofiles' is "
        "flush() then os.fsync through aiofiles.os.wrap. The dropped-file case is quorvelin "
        "only: a write is hung with the extension's fault hook, close_timeout_ms is 4000, and "
        "the file's last reference is dropped (then gc.collect(0)); the write is released "
        "after and must land.",
        "aiofile and aiofile-nosqpoll: the same code on caio's default io_uring context (which "
        "turns SQPOLL on where the kernel allows it) and on one made with sqpoll=False. "
        "'x aiofile (best)' compares, round by round, with the better of the two in that "
        "workload (the higher median throughput; its own cell reads 1); so do the goals "
        "against the better aiofile row, CPU us/op included.",
        "quorvelin, quorvelin-uvloop, quorvelin-pool and quorvelin-engine: the same code in "
        "processes started with their own QUORVELIN_BACKEND and QUORVELIN_DELIVERY (none for "
        "the first two; any in the bench's environment are dropped). The first line names the "
        "backend each row reported after its rounds, and what it asked for if that differs.",
    ]
    if results["mode"] == "smoke":
        notes.append("Smoke mode: tiny sizes that only check the harness; figures mean nothing.")
    return notes


def scratch_dir(base: Path) -> tempfile.TemporaryDirectory:
    base.mkdir(parents=True, exist_ok=True)
    if machine.filesystem_of(str(base)).startswith("tmpfs"):
        print(f"warning: {base} is on tmpfs: evicted reads will not reach a disk", file=sys.stderr)
    return tempfile.TemporaryDirectory(prefix="bench-", dir=base)


def create_inputs(args, sizes: plan.Sizes, scratch: str, advance) -> dict:
    """What the chosen workloads read, keyed by workload kind."""
    kinds = {w.kind for w in args.workloads}
    inputs = {}
    if kinds - set(plan.API_KINDS):
        data = plan.create_data_file(os.path.join(scratch, "data.bin"), sizes.file_mib,
                                     args.seed, progress=advance)
        inputs.update(random=data, seq=data, write=data)
    if "lines" in kinds:
        inputs["lines"] = plan.create_text_file(os.path.join(scratch, "text.txt"),
                                                sizes.text_kib, args.seed)
    if "stat" in kinds:
        inputs["stat"] = plan.create_stat_files(os.path.join(scratch, "stat"),
                                                sizes.stat_files, args.seed)
    return inputs


def execute(args, console) -> dict:
    from rich.progress import BarColumn, MofNCompleteColumn, Progress, TextColumn, TimeElapsedColumn

    started = time.time()
    sizes = plan.SIZES[args.mode]
    columns = [TextColumn("{task.description}"), BarColumn(), MofNCompleteColumn(),
               TimeElapsedColumn()]
    with scratch_dir(args.scratch) as scratch, Progress(*columns, console=console) as bar:
        task = bar.add_task("writing data file", total=sizes.file_mib)
        inputs = create_inputs(args, sizes, scratch, lambda: bar.advance(task))
        bar.update(task, description="starting contenders", completed=0, total=None)

        def progress(description):
            if description:
                bar.update(task, description=description)
            else:
                bar.advance(task)

        run = Run(args, scratch, inputs, progress)
        try:
            run.start()
            cases = run.held_cases() if args.held else []
            rounds = sum((plan.rounds_of(w, sizes) + 1) * len(run.taking_part(w))
                         for w in args.workloads)
            rounds += run.held_sizes.repeats * sum(
                len(set(c.contenders) & set(run.available())) for c in cases)
            bar.update(task, total=rounds, completed=0)
            for workload in args.workloads:
                title = plan.title_of(workload, sizes)
                bar.update(task, description=f"{workload.wid}. {title}: warm-up")
                run.run_workload(workload)
            for case in cases:
                run.run_held(case)
        finally:
            run.close()
        return summarise(run, args, started, scratch)


def main(argv=None) -> int:
    from rich.console import Console

    args = parse_args(argv)
    console = Console()
    if not console.is_terminal:
        console = Console(width=180)
    results = execute(args, console)
    args.out.mkdir(parents=True, exist_ok=True)
    report.write_json(results, args.json or args.out / "latest.json")
    (args.out / "latest.md").write_text(report.markdown(results))
    report.write_chart(results, args.out / "latest.png")
    report.print_terminal(results, console)
    console.print(f"Results in {args.out}/latest.{{json,md,png}}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
