"""The parent's side of the contender processes (see worker.py)."""

from __future__ import annotations

import os
import socket
import subprocess
import sys
from multiprocessing.connection import Connection

from contenders import process_environment

WORKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "worker.py")
START_TIMEOUT_S = 60.0


class WorkerDied(Exception):
    pass


class WorkerProcess:
    """One contender's worker; `call` sends a message and waits for its reply."""

    def __init__(self, name: str):
        self.name = name
        parent, child = socket.socketpair()
        self.proc = subprocess.Popen([sys.executable, WORKER, name, str(child.fileno())],
                                     pass_fds=[child.fileno()], env=process_environment(name))
        child.close()
        self.conn = Connection(parent.detach())
        self.hello = self._reply(START_TIMEOUT_S)

    def call(self, message: dict, timeout: float) -> dict:
        try:
            self.conn.send(message)
        except OSError as error:
            raise WorkerDied(f"worker gone: {error}") from error
        return self._reply(timeout)

    def _reply(self, timeout: float) -> dict:
        try:
            if self.conn.poll(timeout):
                return self.conn.recv()
        except (EOFError, OSError):
            pass
        else:
            self.kill()
            raise WorkerDied(f"no answer within {timeout:.0f} s (killed)")
        code = self.proc.wait(timeout=10)
        reason = f"signal {-code}" if code < 0 else f"exit status {code}"
        raise WorkerDied(f"worker process ended ({reason})")

    def kill(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def close(self) -> None:
        if self.proc.poll() is None:
            try:
                self.conn.send({"cmd": "quit"})
                self.proc.wait(timeout=30)
            except (OSError, subprocess.TimeoutExpired):
                self.kill()
        self.conn.close()
