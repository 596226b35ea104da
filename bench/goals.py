"""The targets quorvelin is held to in this release, checked against a run's summaries.

"The better aiofile row" is, per workload, whichever of aiofile and
aiofile-nosqpoll has the higher median throughput (stats.better_row); the
ratios against it are per round.
"""

from __future__ import annotations

from dataclasses import dataclass

import held

BOTH_LOOPS = ("quorvelin", "quorvelin-uvloop")
LAG_WORKLOADS = ("3", "4a", "4b")
LOOP_HELD_MS = 2.0
# quorvelin's 4a throughput in the previous release (thread pool, engine delivery):
# bench/results/latest.md at commit 61d3157.
PREVIOUS_RELEASE_4A_OPS = 9_000.0


@dataclass(frozen=True)
class Goal:
    label: str
    wid: str          # workload id, "5" for the loop lag of 3, 4a and 4b, or "held"
    metric: str       # key of a workload summary entry, "lag_p99", or "case/phase" (held)
    at_least: bool    # True: value >= target; False: value <= target
    target: float
    unit: str         # how value and target read: "x" (a ratio), "ms" or "ops/s"
    contenders: tuple[str, ...] = ("quorvelin",)


GOALS = [
    Goal("1: throughput vs sync loop", "1", "ratio_sync", True, 0.5, "x"),
    Goal("2: throughput vs sync loop", "2", "ratio_sync", True, 0.9, "x"),
    Goal("3: throughput vs the better aiofile row", "3", "ratio_aiofile", True, 1.0, "x"),
    Goal("3: CPU us/op vs the better aiofile row's", "3", "cpu_ratio_aiofile", False, 1.0, "x"),
    Goal("4a: throughput vs the better aiofile row", "4a", "ratio_aiofile", True, 1.3, "x"),
    Goal("4a: throughput vs aiofiles", "4a", "ratio_aiofiles", True, 5.0, "x"),
    Goal(f"4a: thread pool, loop delivery: throughput (1.5x the previous release's "
         f"{PREVIOUS_RELEASE_4A_OPS / 1e3:.1f}k)", "4a", "throughput", True,
         1.5 * PREVIOUS_RELEASE_4A_OPS, "ops/s", ("quorvelin-pool",)),
    Goal("4b: throughput vs the better aiofile row", "4b", "ratio_aiofile", True, 1.2, "x"),
    Goal("5: p99 loop lag, worst of 3, 4a and 4b", "5", "lag_p99", False, 1.0, "ms", BOTH_LOOPS),
] + [
    Goal(f"H: {held.PHASE_LABELS[phase]}: loop held", "held", f"{case.cid}/{phase}", False,
         LOOP_HELD_MS, "ms", BOTH_LOOPS)
    for case in held.CASES for phase in case.phases
]


def held_value(goal: Goal, held_summaries: dict, contender: str) -> float | str | None:
    """The median round's figure; "failed" when the case ran and measured nothing."""
    cid, phase = goal.metric.split("/")
    entry = held_summaries.get(cid, {}).get(contender)
    if not entry:
        return None
    figure = entry["phases"].get(phase, {}).get("held_ms")
    if figure is None:
        return "failed" if entry["problems"] else None
    return figure["median"]


def goal_value(goal: Goal, summaries: dict, contender: str, held_summaries: dict):
    if goal.wid == "held":
        return held_value(goal, held_summaries, contender)
    if goal.metric == "lag_p99":
        p99s = [summaries[w][contender]["lag"]["p99_ms"] for w in LAG_WORKLOADS
                if contender in summaries.get(w, {}) and summaries[w][contender]["lag"]]
        return max(p99s) if p99s else None
    entry = summaries.get(goal.wid, {}).get(contender)
    if not entry or entry["problems"] or not entry.get(goal.metric):
        return None
    return entry[goal.metric]["median"]


def evaluate(summaries: dict, held_summaries: dict) -> list[dict]:
    """One row per goal (a loop-held one only if its case ran): per contender it names, the
    value, met/missed/failed/n/a and the margin (value / target, or target / value for an
    upper bound: 1 or more is met). Loop-held goals take the median round."""
    rows = []
    for goal in GOALS:
        row = {"goal": goal.label, "target": goal.target, "unit": goal.unit,
               "direction": ">=" if goal.at_least else "<=", "results": {}}
        for contender in goal.contenders:
            value = goal_value(goal, summaries, contender, held_summaries)
            if value is None or value == "failed":
                row["results"][contender] = {"value": None, "margin": None,
                                             "status": value or "n/a"}
                continue
            margin = value / goal.target if goal.at_least else (
                goal.target / value if value > 0 else float("inf"))
            row["results"][contender] = {"value": value, "margin": margin,
                                         "status": "met" if margin >= 1 else "missed"}
        if goal.wid != "held" or any(r["status"] != "n/a" for r in row["results"].values()):
            rows.append(row)
    return rows
