"""The benchmark harness runs end to end and catches wrong data (tiny sizes, stdlib contenders)."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parent.parent / "bench"
pytest.importorskip("rich")
pytest.importorskip("matplotlib")
sys.path.insert(0, str(BENCH))

import worker  # noqa: E402


@pytest.mark.timeout(120)
def test_smoke_run_writes_verified_results(tmp_path):
    run = subprocess.run(
        [sys.executable, str(BENCH / "run.py"), "--smoke", "--contenders", "sync,executor",
         "--out", str(tmp_path), "--scratch", str(tmp_path / "scratch")],
        capture_output=True, text=True, timeout=110)
    assert run.returncode == 0, run.stderr
    results = json.loads((tmp_path / "latest.json").read_text())
    assert [w["wid"] for w in results["workloads"]] == ["1", "2", "3", "4a", "4b"]
    for workload in results["workloads"]:
        for name in ("sync", "executor"):
            entry = workload["summary"][name]
            assert entry["problems"] == [], (workload["wid"], name)
            assert entry["throughput"]["n"] == 2
    markdown = (tmp_path / "latest.md").read_text()
    assert all(f"| {w['wid']}. {w['title']} | sync |" in markdown for w in results["workloads"])
    assert (tmp_path / "latest.png").stat().st_size > 0
    assert list((tmp_path / "scratch").iterdir()) == []


@pytest.mark.parametrize("kind, keep, moved, complaint", [
    ("random", [b"a" * 4, b"b" * 4], 8, "1 reads returned wrong data"),
    ("random", [b"a" * 4, b"c" * 4], 7, "moved 7 bytes, expected 8"),
    ("seq", [1, 2, 3], 12, "1 chunks returned wrong data"),
])
def test_verification_flags_wrong_reads(kind, keep, moved, complaint):
    import zlib
    job = {"kind": kind, "size": 4}
    if kind == "random":
        job.update(offsets=[0, 4], expected=[zlib.crc32(b"a" * 4), zlib.crc32(b"c" * 4)])
    else:
        job.update(passes=1, chunks=3, expected=[1, 2, 4])
    checker = worker.Worker(contender=None, loop=None)
    checker.job = job
    assert checker._check(moved, keep).startswith(complaint)
