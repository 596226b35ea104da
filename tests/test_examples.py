"""The programs under examples/, run as a user runs them."""

import hashlib
import os
import signal
import subprocess
import sys
import threading
import urllib.error
import urllib.request

import pytest

from conftest import RUN_TIMEOUT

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


# ---------------------------------------------------------------- tail_follow.py: a file that grows, a FIFO

def start(*args):
    return subprocess.Popen([sys.executable, os.path.join(EXAMPLES, "tail_follow.py"), *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=dict(os.environ))


def finish(process):
    """The rest of what the program prints, once it has ended well. Read through the
    same buffered pipe as the lines before: they may have come in one piece."""
    deadline = threading.Timer(RUN_TIMEOUT, process.kill)
    deadline.start()
    try:
        out, err = process.stdout.read(), process.stderr.read()
        process.wait()
    finally:
        deadline.cancel()
    assert process.returncode == 0, err
    return out


def append(path, text):
    with open(path, "a", encoding="utf-8") as log:
        log.write(text)


def test_follows_a_growing_file(way, tmp_path):
    """Lines already there (--from-start), then lines appended in pieces, one of them
    split between two appends; it stops after --lines."""
    log = tmp_path / "log"
    append(log, "one\ntwo\n")
    process = start(log, "--from-start", "--lines", 6, "--interval", 0.01)
    assert [process.stdout.readline() for _ in range(2)] == ["one\n", "two\n"]
    append(log, "three\nfo")
    assert process.stdout.readline() == "three\n"
    append(log, "ur\nfive\n")
    append(log, "six\nseven\n")
    assert finish(process) == "four\nfive\nsix\n"


def test_follows_a_file_from_its_end(way, tmp_path):
    """What the file had when it started is not shown: lines appended all along,
    it shows two in a row from where it began."""
    log = tmp_path / "log"
    append(log, "old\n")
    process = start(log, "--lines", 2, "--interval", 0.01)
    stop = threading.Event()

    def appender():
        n = 0
        while not stop.wait(0.005):
            append(log, f"new {n}\n")
            n += 1

    thread = threading.Thread(target=appender)
    thread.start()
    try:
        first = process.stdout.readline()
        rest = finish(process)
    finally:
        stop.set()
        thread.join()
    assert first.startswith("new ")
    assert rest == f"new {int(first.split()[1]) + 1}\n"


def test_follows_a_fifo_across_writers(tmp_path):
    """Lines as the writer sends them; a writer that goes is followed by the next."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    process = start(fifo, "--lines", 5)
    with open(fifo, "w", encoding="utf-8") as writer:  # waits for the program to open it
        writer.write("alpha\n")
        writer.flush()
        assert process.stdout.readline() == "alpha\n"
        writer.write("beta\nunfinished")
    # The line the writer left unfinished shows once the program has seen it go.
    assert [process.stdout.readline() for _ in range(2)] == ["beta\n", "unfinished\n"]
    with open(fifo, "w", encoding="utf-8") as writer:
        writer.write("gamma\ndelta\nepsilon\n")
    assert finish(process) == "gamma\ndelta\n"


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("kind", ["file", "fifo"])
def test_stops_on_a_signal(tmp_path, signum, kind):
    """Waiting for lines (a file) or for a writer to come (a FIFO)."""
    log = tmp_path / "log"
    if kind == "file":
        append(log, "only\n")
        process = start(log, "--from-start")
        assert process.stdout.readline() == "only\n"
    else:
        os.mkfifo(log)
        process = start(log)
        with open(log, "w", encoding="utf-8") as writer:
            writer.write("only\n")
        assert process.stdout.readline() == "only\n"
    process.send_signal(signum)
    assert finish(process) == ""
