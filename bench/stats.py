"""Turns the raw rounds into the figures that are reported.

A workload's raw data is, per contender, a list of rounds in the order they
ran (rounds were interleaved across contenders, so round r of two contenders
ran close together in time). Ratios are taken per round and then summarised,
so a slow moment of the machine affects both sides of a ratio alike.
"""

from __future__ import annotations

import statistics

BYTE_UNITS = {"GB/s": 1e9, "MB/s": 1e6}
# Ratio key -> the contenders it is taken against; with several, each round's
# best of them (aiofile runs twice, on caio's default context and without SQPOLL).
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


def best_per_round(thr: dict[str, list], names: tuple[str, ...]) -> list | None:
    """Each round's highest throughput among `names`; None when none of them ran."""
    present = [thr[n] for n in names if n in thr]
    if not present:
        return None
    return [max((v for v in values if v is not None), default=None) for values in zip(*present)]


def summarise_workload(rounds_by_contender: dict[str, list], ops: int, unit: str) -> dict:
    """Per contender: throughput, the two ratios, CPU per operation and loop lag."""
    thr = {name: [throughput(r, ops, unit) for r in rounds]
           for name, rounds in rounds_by_contender.items()}
    cpu = {name: [cpu_per_op_us(r, ops) for r in rounds]
           for name, rounds in rounds_by_contender.items()}
    references = {key: best_per_round(thr, names) for key, names in REFERENCES.items()}
    out = {}
    for name, rounds in rounds_by_contender.items():
        lag = [s for r in rounds if r and r.get("lag") for s in r["lag"]]
        entry = {"throughput": summary(thr[name]), "cpu_us_per_op": summary(cpu[name]),
                 "lag": lag_summary(lag),
                 "problems": sorted({r.get("problem") or r.get("error", "")
                                     for r in rounds if r and (r.get("problem") or r.get("error"))})}
        for key, reference in references.items():
            entry[key] = summary(per_round_ratio(thr[name], reference)) if reference else None
        entry["cpu_ratio_sync"] = (summary(per_round_ratio(cpu[name], cpu["sync"]))
                                   if "sync" in cpu else None)
        out[name] = entry
    return out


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
