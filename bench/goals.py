"""The targets quorvelin is held to, checked against a run's summaries."""

from __future__ import annotations

from dataclasses import dataclass

HELD = ("quorvelin", "quorvelin-uvloop")
LAG_WORKLOADS = ("3", "4a", "4b")


@dataclass(frozen=True)
class Goal:
    label: str
    wid: str          # workload id, or "5" for the loop lag of 3, 4a and 4b
    metric: str       # key of a workload summary entry, or "lag_p99"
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
]


def goal_value(goal: Goal, summaries: dict, contender: str) -> float | None:
    if goal.metric == "lag_p99":
        p99s = [summaries[w][contender]["lag"]["p99_ms"] for w in LAG_WORKLOADS
                if contender in summaries.get(w, {}) and summaries[w][contender]["lag"]]
        return max(p99s) if p99s else None
    entry = summaries.get(goal.wid, {}).get(contender)
    if not entry or entry["problems"] or not entry.get(goal.metric):
        return None
    return entry[goal.metric]["median"]


def evaluate(summaries: dict) -> list[dict]:
    """One row per goal: value, pass/miss and margin (>= 1 means met) per held contender."""
    rows = []
    for goal in GOALS:
        row = {"goal": goal.label, "target": goal.target,
               "direction": ">=" if goal.at_least else "<=", "results": {}}
        for contender in HELD:
            value = goal_value(goal, summaries, contender)
            if value is None:
                row["results"][contender] = {"value": None, "status": "n/a", "margin": None}
                continue
            margin = value / goal.target if goal.at_least else (
                goal.target / value if value > 0 else float("inf"))
            row["results"][contender] = {"value": value, "margin": margin,
                                         "status": "pass" if margin >= 1 else "miss"}
        rows.append(row)
    return rows
