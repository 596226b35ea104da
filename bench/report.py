"""Renders a run's results: terminal tables (rich), Markdown, JSON and a PNG chart."""

from __future__ import annotations

import json

from goals import GOALS

GOAL_MARKS = [{"wid": g.wid, "metric": g.metric, "target": g.target}
              for g in GOALS if g.metric in ("ratio_sync", "ratio_aiofiles", "ratio_aiofile")]

HEADERS = ["Workload", "Contender", "Throughput: median (min-max)", "x aiofiles",
           "x aiofile (best)", "x sync", "CPU us/op", "Loop lag p50/p99/max ms"]
GOAL_HEADERS = ["Goal", "Contender", "Value", "Target", "Status", "Margin"]
HELD_HEADERS = ["Case", "Contender", "Loop held ms: median (min-max)", "Call ms: median (min-max)",
                "Notes"]


def fmt_amount(value: float, unit: str) -> str:
    if unit == "GB/s":
        return f"{value:.2f}"
    if unit == "MB/s":
        return f"{value:.1f}" if value < 100 else f"{value:,.0f}"
    return f"{value / 1e3:,.1f}k" if value >= 1e3 else f"{value:.0f}"


def fmt_throughput(entry: dict, unit: str) -> str:
    if entry["problems"] and not entry["throughput"]:
        return "FAILED"
    s = entry["throughput"]
    if not s:
        return "-"
    text = f"{fmt_amount(s['median'], unit)} {unit} ({fmt_amount(s['min'], unit)}-{fmt_amount(s['max'], unit)})"
    return text + (" FAILED" if entry["problems"] else "")


def fmt_ratio(s: dict | None, name: str, reference: str | None) -> str:
    if name == reference:
        return "1"
    if not s:
        return "-"
    return f"{s['median']:.2f}x ({s['min']:.2f}-{s['max']:.2f})"


def fmt_lag(lag: dict | None) -> str:
    if not lag:
        return "-"
    return f"{lag['p50_ms']:.2f} / {lag['p99_ms']:.2f} / {lag['max_ms']:.1f}"


def all_workloads(results: dict) -> list[dict]:
    """The data file's workloads, then those of the package's line iteration and os.stat."""
    return results["workloads"] + results.get("api_workloads", [])


def result_rows(results: dict) -> list[list[str]]:
    rows = []
    for workload in all_workloads(results):
        references = workload.get("references", {})
        for k, (name, entry) in enumerate(workload["summary"].items()):
            cpu = entry["cpu_us_per_op"]
            rows.append([f"{workload['wid']}. {workload['title']}" if k == 0 else "", name,
                         fmt_throughput(entry, workload["unit"]),
                         fmt_ratio(entry["ratio_aiofiles"], name, "aiofiles"),
                         fmt_ratio(entry.get("ratio_aiofile"), name,
                                   references.get("ratio_aiofile")),
                         fmt_ratio(entry["ratio_sync"], name, "sync"),
                         f"{cpu['median']:.2f}" if cpu else "-", fmt_lag(entry["lag"])])
    return rows


def fmt_ms(s: dict | None) -> str:
    if not s:
        return "-"
    if s["n"] == 1:
        return f"{s['median']:.1f}"
    return f"{s['median']:.1f} ({s['min']:.1f}-{s['max']:.1f})"


def held_notes(entry: dict) -> str:
    notes = [f"{key.replace('_', ' ')}: {'/'.join(str(v) for v in values)}"
             for key, values in entry["details"].items()]
    notes += ["FAILED: " + problem.strip().splitlines()[-1] for problem in entry["problems"]]
    return "; ".join(notes)


def held_rows(results: dict) -> list[list[str]]:
    rows = []
    for case in results.get("held", {}).get("cases", []):
        for phase, title in case["phases"].items():
            for k, (name, entry) in enumerate(case["summary"].items()):
                figures = entry["phases"].get(phase, {})
                rows.append([title if k == 0 else "", name,
                             fmt_ms(figures.get("held_ms")), fmt_ms(figures.get("call_ms")),
                             held_notes(entry) if phase == list(case["phases"])[-1] else ""])
    return rows


def memory_rows(results: dict) -> tuple[list[str], list[list[str]]]:
    wids = [w["wid"] for w in all_workloads(results)]
    headers = ["Contender", "RSS at start MiB"] + [f"after {w}" for w in wids]
    rows = []
    for name, c in results["contenders"].items():
        if not c["available"]:
            continue
        after = c["memory"]["after"]
        rows.append([name, f"{c['memory']['start']['rss_mib']:.1f}"]
                    + [f"{after[w]['rss_mib']:.1f}" if w in after else "-" for w in wids])
    return headers, rows


def idle_rows(results: dict) -> list[list[str]]:
    return [[name, fmt_lag(c.get("idle_lag"))]
            for name, c in results["contenders"].items() if c["available"]]


def fmt_goal_figure(value: float, unit: str) -> str:
    if unit == "x":
        return f"{value:.2f}x"
    if unit == "ms":
        return f"{value:.2f} ms"
    return f"{fmt_amount(value, unit)} {unit}"


def goal_rows(results: dict) -> list[list[str]]:
    """One line per goal and contender it names; margin: see goals.evaluate."""
    rows = []
    for goal in results["goals"]:
        target = f"{goal['direction']} {fmt_goal_figure(goal['target'], goal['unit'])}"
        for k, (name, r) in enumerate(goal["results"].items()):
            value = "-" if r["value"] is None else fmt_goal_figure(r["value"], goal["unit"])
            margin = "-" if r["margin"] is None else f"{r['margin']:.2f}"
            rows.append([goal["goal"] if k == 0 else "", name, value, target,
                         r["status"].upper() if r["status"] == "failed" else r["status"],
                         margin])
    return rows


def contender_notes(results: dict) -> list[str]:
    notes = []
    for name, c in results["contenders"].items():
        notes.append(f"{name}: {c['notes']}" if c["available"]
                     else f"{name}: not run ({c['reason']})")
    return notes


def problem_notes(results: dict) -> list[str]:
    return [f"workload {w['wid']}, {name}: {problem.strip().splitlines()[-1]}"
            for w in all_workloads(results) for name, entry in w["summary"].items()
            for problem in entry["problems"]]


def way_seen(info: dict) -> str:
    """The backend a quorvelin row ran on (and its delivery, if reported), with what the row
    asked for when that differs."""
    backend_info, asked = info["backend_info"], info.get("environment", {})
    seen = {"QUORVELIN_BACKEND": backend_info.get("backend"),
            "QUORVELIN_DELIVERY": backend_info.get("delivery")}
    text = "/".join(str(v) for v in seen.values() if v is not None)
    differs = [value for key, value in asked.items() if seen.get(key) not in (None, value)]
    return text + (f" (asked for {'/'.join(differs)})" if differs else "")


def quorvelin_line(results: dict) -> str:
    """Which build of quorvelin ran, and the backends its rows saw, grouped."""
    rows = {name: c["info"] for name, c in results["contenders"].items()
            if c["available"] and "backend_info" in c["info"]}
    if not rows:
        return ""
    ways: dict[str, list[str]] = {}
    for name, info in rows.items():
        ways.setdefault(way_seen(info), []).append(name)
    seen = ", ".join(f"{way} ({', '.join(names)})" for way, names in ways.items())
    module = next(iter(rows.values()))["module_file"]
    return f"; quorvelin {results['machine'].get('source', 'unknown')} from {module}: {seen}"


def machine_line(results: dict) -> str:
    m = results["machine"]
    return (f"{m['cpu_model']}, {m['cores']} cores, Linux {m['kernel']}, Python {m['python']}, "
            f"scratch on {m['scratch_fs']}; mode {results['mode']}, seed {results['seed']}, "
            f"{results['duration_s']:.0f} s{quorvelin_line(results)}")


def print_terminal(results: dict, console) -> None:
    from rich.table import Table

    def table(title, headers, rows):
        t = Table(title=title, title_justify="left")
        for h in headers:
            t.add_column(h)
        for r in rows:
            t.add_row(*r)
        console.print(t)

    console.print(machine_line(results))
    table("Results (absolute figures are for scale only)", HEADERS, result_rows(results))
    if held_rows(results):
        table("Loop held (longest 1 ms ticker lateness during one call)", HELD_HEADERS,
              held_rows(results))
    table("Resident memory per contender process", *memory_rows(results))
    table("Idle loop lag (1 ms ticker, nothing else running)", ["Contender", "p50/p99/max ms"],
          idle_rows(results))
    table("Goals (margin: value / target, target / value for an upper bound; 1 or more is met)",
          GOAL_HEADERS, goal_rows(results))
    for note in results["notes"] + contender_notes(results) + problem_notes(results):
        console.print(f"- {note}")


def md_table(headers: list[str], rows: list[list[str]]) -> str:
    lines = ["| " + " | ".join(headers) + " |", "|" + "---|" * len(headers)]
    lines += ["| " + " | ".join(cell.replace("|", "/") for cell in r) + " |" for r in rows]
    return "\n".join(lines)


def markdown(results: dict) -> str:
    parts = [f"Machine: {machine_line(results)}.", "",
             md_table(HEADERS, result_rows(results)), ""]
    if held_rows(results):
        parts += ["Loop held (longest 1 ms ticker lateness during one call):", "",
                  md_table(HELD_HEADERS, held_rows(results)), ""]
    parts += ["Resident memory (MiB) of each contender's process:", "",
              md_table(*memory_rows(results)), "",
              "Goals (margin: value / target, target / value for an upper bound; 1 or more "
              "is met):", "", md_table(GOAL_HEADERS, goal_rows(results)), "", "Notes:", ""]
    parts += [f"- {n}" for n in results["notes"] + contender_notes(results) + problem_notes(results)]
    return "\n".join(parts) + "\n"


def write_json(results: dict, path) -> None:
    with open(path, "w") as f:
        json.dump(results, f, indent=1, sort_keys=False)
        f.write("\n")


def write_chart(results: dict, path) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    workloads = all_workloads(results)
    panels = [("ratio_sync", ("sync",), "x synchronous loop"),
              ("ratio_aiofiles", ("aiofiles",), "x aiofiles"),
              ("ratio_aiofile", ("aiofile", "aiofile-nosqpoll"), "x aiofile, better of its two rows")]
    names = [n for n, c in results["contenders"].items() if c["available"]]
    colours = {n: plt.get_cmap("tab10")(k) for k, n in enumerate(results["contenders"])}
    targets = {(g["wid"], g["metric"]): g["target"] for g in GOAL_MARKS}
    fig, axes = plt.subplots(1, len(panels), figsize=(21, 5.5))
    for ax, (key, references, title) in zip(axes, panels):
        shown = [n for n in names if n not in references]
        width = 0.8 / max(1, len(shown))
        for k, name in enumerate(shown):
            values = [(w["summary"].get(name, {}).get(key) or {}).get("median") for w in workloads]
            xs = [i + (k - (len(shown) - 1) / 2) * width for i in range(len(workloads))]
            ax.bar([x for x, v in zip(xs, values) if v], [v for v in values if v], width,
                   label=name, color=colours[name])
        marked = [(i, targets[(w["wid"], key)]) for i, w in enumerate(workloads)
                  if (w["wid"], key) in targets]
        for n, (i, target) in enumerate(marked):
            ax.hlines(target, i - 0.45, i + 0.45, colors="red", linestyles="dotted",
                      label="quorvelin goal" if n == 0 else None)
        ax.axhline(1.0, color="black", linewidth=0.8, linestyle="--")
        ax.set_yscale("log")
        ax.set_xticks(range(len(workloads)), [w["wid"] for w in workloads])
        ax.set_xlabel("workload")
        ax.set_title(f"{title} (median of per-round ratios, higher is better)")
        ax.legend(fontsize=8)
    fig.suptitle("quorvelin benchmark: " + ", ".join(f"{w['wid']} = {w['title']}" for w in workloads),
                 fontsize=8, wrap=True)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
