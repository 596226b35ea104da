"""Turns the raw rounds into the figures that are reported.

A workload's raw data is, per contender, a list of rounds in the order they
ran (rounds were interleaved across contenders, so round r of two contenders
ran close together in time). Ratios are taken per round and then summarised,
so a slow moment of the machine affects both sides of a ratio alike.
A reference with several rows (aiofile runs twice) is, per workload, the row
with the higher median throughput: throughput and CPU goals then name one row.
"""

from __future__ import annotations

import statistics

BYTE_UNITS = {"GB/s": 1e9, "MB/s": 1e6}
# Ratio key -> the contenders it is taken against; with several, the better of
# them in the workload (aiofile runs on caio's default context and without SQPOLL).
REFERENCES = {"ratio_aiofiles": ("aiofiles",), "ratio_sync": ("sync",),
              "ratio_aiofile": ("aiofile", "aiofile-nosqpoll")}


def summary(values: list) -> dict | None:
    present = [v for v in values if v is not None]
    if not present:
        return None
    return {"median": statistics.median(present), "min": min(present),
            "max": max(present), "n": len(present)}


def percentile(sorted_values: list[float], fraction: float) -> float:
    index = min(len(sorted_values) - 1, max(0, round(fraction * (len(sorted_values) - 1))))
    return sorted_values[index]


def lag_summary(samples: list[float]) -> dict | None:
    """p50, p99 and max lateness of the ticker, in milliseconds."""
    if not samples:
        return None
    ordered = sorted(samples)
    return {"p50_ms": percentile(ordered, 0.50) * 1e3, "p99_ms": percentile(ordered, 0.99) * 1e3,
            "max_ms": ordered[-1] * 1e3, "ticks": len(ordered)}


def throughput(round_: dict | None, ops: int, unit: str) -> float | None:
    if not round_ or "elapsed" not in round_ or round_["problem"] or round_["elapsed"] <= 0:
        return None
    if unit in BYTE_UNITS:
        return round_["bytes"] / round_["elapsed"] / BYTE_UNITS[unit]
    return ops / round_["elapsed"]


def cpu_per_op_us(round_: dict | None, ops: int) -> float | None:
    if not round_ or "cpu" not in round_ or round_["problem"]:
        return None
    return round_["cpu"] / ops * 1e6


def per_round_ratio(mine: list, theirs: list) -> list:
    return [a / b if a is not None and b else None for a, b in zip(mine, theirs)]


def better_row(thr: dict[str, list], names: tuple[str, ...]) -> str | None:
    """Of `names`, the row with the higher median throughput; None when none of them has one."""
    medians = [(figures["median"], name) for name in names
               if name in thr and (figures := summary(thr[name]))]
    return max(medians)[1] if medians else None


def summarise_workload(rounds_by_contender: dict[str, list], ops: int,
                       unit: str) -> tuple[dict, dict[str, str | None]]:
    """Per contender: throughput, the ratios (of throughput, and of CPU per operation as
    "cpu_" + key), CPU per operation and loop lag; and the row each ratio key was taken against."""
    thr = {name: [throughput(r, ops, unit) for r in rounds]
           for name, rounds in rounds_by_contender.items()}
    cpu = {name: [cpu_per_op_us(r, ops) for r in rounds]
           for name, rounds in rounds_by_contender.items()}
    references = {key: better_row(thr, names) for key, names in REFERENCES.items()}
    out = {}
    for name, rounds in rounds_by_contender.items():
        lag = [s for r in rounds if r and r.get("lag") for s in r["lag"]]
        entry = {"throughput": summary(thr[name]), "cpu_us_per_op": summary(cpu[name]),
                 "lag": lag_summary(lag),
                 "problems": sorted({r.get("problem") or r.get("error", "")
                                     for r in rounds if r and (r.get("problem") or r.get("error"))})}
        for key, reference in references.items():
            entry[key] = summary(per_round_ratio(thr[name], thr[reference])) if reference else None
            entry["cpu_" + key] = (summary(per_round_ratio(cpu[name], cpu[reference]))
                                   if reference else None)
        out[name] = entry
    return out, references


def summarise_held(rounds_by_contender: dict[str, list]) -> dict:
    """Per contender and phase: loop held and call time (ms) over the rounds."""
    out = {}
    for name, rounds in rounds_by_contender.items():
        phases = {}
        for r in rounds:
            for phase, figures in r.get("phases", {}).items():
                for key, value in figures.items():
                    phases.setdefault(phase, {}).setdefault(key, []).append(value)
        details = {}
        for r in rounds:
            for key, value in (r.get("details") or {}).items():
                details.setdefault(key, []).append(value)
        out[name] = {"phases": {p: {k: summary(v) for k, v in figs.items()}
                                for p, figs in phases.items()},
                     "details": details,
                     "problems": sorted({r.get("problem") or r.get("error", "")
                                         for r in rounds if r.get("problem") or r.get("error")})}
    return out
