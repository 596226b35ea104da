"""The programs under examples/, run as a user runs them."""

import hashlib
import os
import subprocess
import sys
import urllib.error
import urllib.request

import pytest

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")


def example(name, *args, **kwargs):
    return subprocess.run([sys.executable, os.path.join(EXAMPLES, name), *map(str, args)],
                          capture_output=True, text=True, timeout=120, check=True, **kwargs)


def test_hash_tree_matches_hashlib(tmp_path):
    files = {"a.txt": b"alpha\n", "empty": b"", "sub/deeper/big.bin": os.urandom(3 << 20)}
    for name, data in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_bytes(data)
    expected = "".join(f"{hashlib.sha256(data).hexdigest()}  {name}\n"
                       for name, data in sorted(files.items()))
    assert example("hash_tree.py", tmp_path).stdout == expected


@pytest.mark.parametrize("writers, records", [(1, 10), (6, 500)])
def test_journal_writers_never_mix_records(tmp_path, writers, records):
    journal = tmp_path / "journal"
    out = example("journal.py", journal, writers, records).stdout
    assert out == "".join(f"writer {n}: {records}\n" for n in sorted(range(writers), key=str))
    lines = journal.read_text(encoding="utf-8").splitlines()
    assert sorted(lines) == sorted(f"writer {n} record {r}" for n in range(writers)
                                   for r in range(records))
    for n in range(writers):
        own = [line for line in lines if line.startswith(f"writer {n} ")]
        assert own == [f"writer {n} record {r}" for r in range(records)]


def test_serve_files_streams_files(tmp_path):
    data = os.urandom(1 << 20)
    (tmp_path / "dir").mkdir()
    (tmp_path / "dir" / "file.bin").write_bytes(data)
    server = subprocess.Popen([sys.executable, os.path.join(EXAMPLES, "serve_files.py"),
                               str(tmp_path), "0"], stdout=subprocess.PIPE, text=True)
    try:
        url = server.stdout.readline().split()[-1]
        with urllib.request.urlopen(url + "dir/file.bin", timeout=60) as response:
            assert response.read() == data
        size = len(data)
        for asked, start, stop in [("bytes=0-0", 0, 1), ("bytes=1000-", 1000, size),
                                   ("bytes=-300000", size - 300000, size),
                                   ("bytes=5-999999999", 5, size),
                                   (f"bytes={size - 7}-{size + 100}", size - 7, size)]:
            request = urllib.request.Request(url + "dir/file.bin", headers={"Range": asked})
            with urllib.request.urlopen(request, timeout=60) as response:
                assert response.status == 206
                assert response.headers["Content-Range"] == f"bytes {start}-{stop - 1}/{size}"
                assert response.read() == data[start:stop]
        for asked in (f"bytes={size}-", "bytes=9-3", "pages=1-2"):
            request = urllib.request.Request(url + "dir/file.bin", headers={"Range": asked})
            with pytest.raises(urllib.error.HTTPError) as error:
                urllib.request.urlopen(request, timeout=60)
            assert error.value.code == 416
        for missing in ("nothing", "dir/../../etc/passwd", "dir"):
            with pytest.raises(urllib.error.HTTPError) as error:
                urllib.request.urlopen(url + missing, timeout=60)
            assert error.value.code == 404
    finally:
        server.terminate()
        server.wait(timeout=60)
