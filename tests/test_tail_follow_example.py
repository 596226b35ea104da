"""examples/tail_follow.py, run as a user runs it, on a file that grows and on a FIFO."""

import os
import signal
import subprocess
import sys
import threading

import pytest

from conftest import RUN_TIMEOUT

EXAMPLE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                       "examples", "tail_follow.py")


def start(*args):
    return subprocess.Popen([sys.executable, EXAMPLE, *map(str, args)], stdout=subprocess.PIPE,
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
