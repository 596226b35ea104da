"""The targets quorvelin is held to, checked against a run's summaries."""

from __future__ import annotations

from dataclasses import dataclass

import held

HELD = ("quorvelin", "quorvelin-uvloop")
LAG_WORKLOADS = ("3", "4a", "4b")
LOOP_HELD_MS = 2.0


@dataclass(frozen=True)
class Goal:
    label: str
    wid: str          # workload id, "5" for the loop lag of 3, 4a and 4b, or "held"
    metric: str       # key of a workload summary entry, "lag_p99", or "case/phase" (held)
    at_least: bool    # True: value >= target; False: value <= target
    target: float


GOALS = [
    Goal("1: >= 25x aiofiles", "1", "ratio_aiofiles", True, 25.0),
    Goal("1: >= 0.5x sync loop", "1", "ratio_sync", True, 0.5),
    Goal("2: >= 0.9x sync loop", "2", "ratio_sync", True, 0.9),
    Goal("3: throughput >= sync loop", "3", "ratio_sync", True, 1.0),
    Goal("3: CPU/op <= 2x sync loop", "3", "cpu_ratio_sync", False, 2.0),
    Goal("4: one at a time >= 3x aiofiles", "4a", "ratio_aiofiles", True, 3.0),
    Goal("4: 64 in flight >= 5x aiofiles", "4b", "ratio_aiofiles", True, 5.0),
    Goal("5: p99 loop lag <= 1.5 ms (worst of 3, 4)", "5", "lag_p99", False, 1.5),
    Goal("8: line iteration >= aiofiles (async for)", "8", "ratio_aiofiles", True, 1.0),
    Goal("9: stat, 64 in flight >= aiofiles.os.stat", "9b", "ratio_aiofiles", True, 1.0),
] + [
    Goal(f"H: {held.PHASE_LABELS[phase]}: loop held <= {LOOP_HELD_MS:g} ms", "held",
         f"{case.cid}/{phase}", False, LOOP_HELD_MS)
    for case in held.CASES for phase in case.phases
]


def held_value(goal: Goal, held_summaries: dict, contender: str) -> float | str | None:
    """The median round's figure; "fail" when the case ran and measured nothing."""
    cid, phase = goal.metric.split("/")
    entry = held_summaries.get(cid, {}).get(contender)
    if not entry:
        return None
    figure = entry["phases"].get(phase, {}).get("held_ms")
    if figure is None:
        return "fail" if entry["problems"] else None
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
    """One row per goal (a loop-held one only if its case ran): value, pass/miss/fail and
    margin (>= 1 means met) per held contender. Loop-held goals take the median round."""
    rows = []
    for goal in GOALS:
        row = {"goal": goal.label, "target": goal.target,
               "direction": ">=" if goal.at_least else "<=", "results": {}}
        for contender in HELD:
            value = goal_value(goal, summaries, contender, held_summaries)
            if value is None or value == "fail":
                row["results"][contender] = {"value": None, "margin": None,
                                             "status": value or "n/a"}
                continue
            margin = value / goal.target if goal.at_least else (
                goal.target / value if value > 0 else float("inf"))
            row["results"][contender] = {"value": value, "margin": margin,
                                         "status": "pass" if margin >= 1 else "miss"}
        if goal.wid != "held" or any(r["status"] != "n/a" for r in row["results"].values()):
            rows.append(row)
    return rows
