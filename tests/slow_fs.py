"""A slow file system for tests: a FUSE passthrough whose operations can be held.

``SlowFS(backing, mount)`` runs this file in a child process, which mounts a
passthrough of ``backing`` onto ``mount`` (libfuse 3 through mfusepy, several
threads, so a held operation holds only its caller). Each operation in ``GATED``
can be held until the test lets it go (``block``/``release``: a system call
waiting on it waits as long as the test wants, as on a server that does not
answer), if asked only when one given thread calls, or delayed by a fixed time
(``delay``, as on a network file system).

The parent talks to the child through its standard input (commands, each
acknowledged) and output (``held <op>`` when a call starts waiting at a closed
gate). A held call is let go after ``give_up`` seconds whatever the test does,
so a caller that waits on it in the wrong place fails instead of hanging; the
child reports it (``gave_up <op>``).
"""

from __future__ import annotations

import contextlib
import errno
import os
import pathlib
import shutil
import subprocess
import sys
import threading
import time

GATED = ("getattr", "open", "create", "read", "write", "flush", "release", "fsync", "truncate")

# Far longer than any test waits at a gate, far shorter than the tests' deadline.
GIVE_UP_S = 15.0


class MountUnavailable(Exception):
    """FUSE cannot be mounted here (no /dev/fuse, no mfusepy, no permission)."""


class SlowFS:
    """The parent's side: starts the child, drives its gates and unmounts it."""

    def __init__(self, backing, mount, give_up=GIVE_UP_S, **options):
        """`options` are FUSE mount options (attr_timeout=0: every stat asks the
        file system, as on a network file system that caches nothing)."""
        self.backing = str(backing)
        self.mount = str(mount)
        self._held: dict[str, int] = {}
        self._gave_up: list[str] = []
        self._acks = 0
        self._changed = threading.Condition()
        if not os.path.exists("/dev/fuse"):
            raise MountUnavailable("/dev/fuse does not exist")
        if shutil.which("fusermount3") is None:
            raise MountUnavailable("fusermount3 is not installed (Debian package fuse3)")
        command = [sys.executable, __file__, self.backing, self.mount, str(give_up)]
        command += [f"{key}={value}" for key, value in options.items()]
        self._child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True, bufsize=1)
        ready = self._child.stdout.readline().strip()
        if ready != "ready":
            self._child.kill()
            _, error = self._child.communicate()
            raise MountUnavailable(f"the FUSE child did not mount: {ready or error.strip()}")
        self._reader = threading.Thread(target=self._read_events, daemon=True)
        self._reader.start()

    def _read_events(self):
        for line in self._child.stdout:
            event, _, op = line.strip().partition(" ")
            with self._changed:
                if event == "held":
                    self._held[op] = self._held.get(op, 0) + 1
                elif event == "gave_up":
                    self._gave_up.append(op)
                elif event == "ok":
                    self._acks += 1
                self._changed.notify_all()

    def _command(self, *words):
        with self._changed:
            expected = self._acks + 1
        self._child.stdin.write(" ".join(map(str, words)) + "\n")
        self._child.stdin.flush()
        self._wait(lambda: self._acks >= expected, f"the FUSE child did not answer {words}")

    def _wait(self, condition, failure):
        with self._changed:
            if not self._changed.wait_for(condition, GIVE_UP_S):
                raise AssertionError(failure)

    def path(self, name):
        """`name` as seen through the slow file system."""
        return os.path.join(self.mount, name)

    def backing_path(self, name):
        """`name` in the backing directory, as the file system stored it."""
        return pathlib.Path(self.backing, name)

    def block(self, op, thread=None):
        """Holds every `op` call from now until release(op), or only those made by
        the thread whose native id is `thread`: then the others held go on."""
        self._command("block", op, thread or 0)

    def release(self, op):
        """Lets the held `op` calls go, and the later ones pass."""
        self._command("release", op)

    def delay(self, op, seconds):
        """Makes every `op` call take at least `seconds` more."""
        self._command("delay", op, seconds)

    def held(self, op):
        """How many `op` calls have waited at the gate so far."""
        with self._changed:
            return self._held.get(op, 0)

    def gave_up(self):
        """The ops whose held calls the child let go by itself."""
        with self._changed:
            return list(self._gave_up)

    def wait_held(self, op, count=1):
        """Blocks until `count` `op` calls have waited at the gate."""
        self._wait(lambda: self._held.get(op, 0) >= count, f"no {op} call reached its gate")

    def close(self):
        """Lets everything held go and unmounts, lazily if the mount is busy."""
        if self._child.poll() is None:
            with contextlib.suppress(OSError, AssertionError):
                for op in GATED:
                    self._command("release", op)
        if subprocess.run(["fusermount3", "-u", self.mount], capture_output=True).returncode:
            subprocess.run(["umount", "-l", self.mount], capture_output=True)
        with contextlib.suppress(OSError):
            self._child.stdin.close()
        try:
            self._child.wait(timeout=GIVE_UP_S)
        except subprocess.TimeoutExpired:
            self._child.kill()
            self._child.wait()
        self._reader.join(GIVE_UP_S)
        self._child.stdout.close()
        self._child.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ------------------------------------------------------------------ the child

class Gate:
    """Which callers an operation holds: nobody (None), everyone (EVERYONE) or
    the thread with that native id."""

    EVERYONE = 0

    def __init__(self):
        self.holding = None
        self.delay = 0.0
        self.changed = threading.Condition()

    def holds(self, caller):
        return self.holding in (self.EVERYONE, caller)

    def set(self, holding):
        with self.changed:
            self.holding = holding
            self.changed.notify_all()


def _serve(backing, mount, give_up, options):
    import mfusepy

    gates = {op: Gate() for op in GATED}
    say_lock = threading.Lock()

    def say(line):
        with say_lock:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()

    def pass_gate(op):
        gate = gates[op]
        # FUSE gives the calling thread's id (the kernel's pid of the task).
        caller = mfusepy.fuse_get_context()[2]
        with gate.changed:
            if gate.holds(caller):
                say(f"held {op}")
                if not gate.changed.wait_for(lambda: not gate.holds(caller), give_up):
                    say(f"gave_up {op}")
        if gate.delay:
            time.sleep(gate.delay)

    def obey():
        for line in sys.stdin:
            command, op, *value = line.split()
            gate = gates[op]
            if command == "block":
                gate.set(int(value[0]))
            elif command == "release":
                gate.set(None)
            elif command == "delay":
                gate.delay = float(value[0])
            say("ok")
        # The parent is gone: unmounting ends the FUSE main loop.
        subprocess.run(["fusermount3", "-u", "-z", mount], capture_output=True)

    def real(path):
        return os.path.join(backing, path.lstrip("/"))

    def errors_as_fuse(method):
        def call(self, *args):
            try:
                return method(self, *args)
            except OSError as e:
                raise mfusepy.FuseOSError(e.errno or errno.EIO) from None
        call.__name__ = method.__name__
        return call

    class Passthrough(mfusepy.Operations):
        use_ns = True

        def init(self, path):
            threading.Thread(target=obey, daemon=True).start()
            say("ready")

        @errors_as_fuse
        def getattr(self, path, fh=None):
            pass_gate("getattr")
            st = os.fstat(fh) if fh is not None else os.lstat(real(path))
            keys = ("st_mode", "st_nlink", "st_uid", "st_gid", "st_size", "st_blocks",
                    "st_atime_ns", "st_mtime_ns", "st_ctime_ns")
            attrs = {key: getattr(st, key) for key in keys}
            for key in ("st_atime", "st_mtime", "st_ctime"):
                attrs[key] = attrs.pop(key + "_ns")
            return attrs

        @errors_as_fuse
        def readdir(self, path, fh):
            return [".", "..", *os.listdir(real(path))]

        @errors_as_fuse
        def open(self, path, flags):
            pass_gate("open")
            return os.open(real(path), flags)

        @errors_as_fuse
        def create(self, path, mode, flags):
            pass_gate("create")
            return os.open(real(path), flags | os.O_CREAT, mode)

        @errors_as_fuse
        def read(self, path, size, offset, fh):
            pass_gate("read")
            return os.pread(fh, size, offset)

        @errors_as_fuse
        def write(self, path, data, offset, fh):
            pass_gate("write")
            return os.pwrite(fh, data, offset)

        @errors_as_fuse
        def truncate(self, path, length, fh=None):
            pass_gate("truncate")
            if fh is None:
                os.truncate(real(path), length)
            else:
                os.ftruncate(fh, length)
            return 0

        @errors_as_fuse
        def flush(self, path, fh):
            pass_gate("flush")
            return 0

        @errors_as_fuse
        def release(self, path, fh):
            pass_gate("release")
            os.close(fh)
            return 0

        @errors_as_fuse
        def fsync(self, path, datasync, fh):
            pass_gate("fsync")
            (os.fdatasync if datasync else os.fsync)(fh)
            return 0

        @errors_as_fuse
        def unlink(self, path):
            os.unlink(real(path))
            return 0

        @errors_as_fuse
        def utimens(self, path, times=None):
            os.utime(real(path), ns=times)
            return 0

        @errors_as_fuse
        def chmod(self, path, mode):
            os.chmod(real(path), mode)
            return 0

    # hard_remove: an unlink right after a close must not race the close's release,
    # which the kernel sends on its own time (libfuse would hide the file by renaming).
    mfusepy.FUSE(Passthrough(), mount, foreground=True, **{"hard_remove": True, **options})


def _option(text):
    key, _, value = text.partition("=")
    for kind in (int, float):
        with contextlib.suppress(ValueError):
            return key, kind(value)
    return key, {"True": True, "False": False}.get(value, value)


if __name__ == "__main__":
    try:
        _serve(sys.argv[1], sys.argv[2], float(sys.argv[3]), dict(map(_option, sys.argv[4:])))
    except BaseException as e:
        # The parent waits for "ready": anything else on the line is the reason.
        print(f"{type(e).__name__}: {e}", flush=True)
        raise
