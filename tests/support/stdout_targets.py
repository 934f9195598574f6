"""Where a program's standard output can go: a pipe, a regular file opened
read-write, /dev/null or a pseudo-terminal. Each opener returns the
descriptor to hand to subprocess and a function that releases it and
returns what arrived there (None for /dev/null; a pipe's output is
subprocess's to collect)."""
import os
import pathlib
import pty
import subprocess
import threading
import tty
from typing import Callable, Optional, Tuple

Opener = Callable[[], Tuple[int, Callable[[], Optional[bytes]]]]


def pipe() -> Tuple[int, Callable[[], Optional[bytes]]]:
    return subprocess.PIPE, lambda: None


def regular_file(path: pathlib.Path) -> Opener:
    def opener():
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o600)

        def release():
            os.close(fd)
            return path.read_bytes()
        return fd, release
    return opener


def devnull() -> Tuple[int, Callable[[], Optional[bytes]]]:
    fd = os.open(os.devnull, os.O_RDWR)
    return fd, lambda: os.close(fd)


def terminal() -> Tuple[int, Callable[[], Optional[bytes]]]:
    """A pseudo-terminal in raw mode (no line-ending translation), drained
    as output comes so that a large output never blocks the writer."""
    master, slave = pty.openpty()
    tty.setraw(slave)
    received = bytearray()

    def drain():
        try:
            while True:
                chunk = os.read(master, 65536)
                if not chunk:
                    break
                received.extend(chunk)
        except OSError:  # EIO once nobody holds the other side
            pass
    reader = threading.Thread(target=drain, daemon=True)
    reader.start()

    def release():
        os.close(slave)
        reader.join(timeout=60)
        os.close(master)
        return bytes(received)
    return slave, release


def run_to(opener, argv, timeout: float = 120, **kwargs) -> Tuple[int, Optional[bytes], bytes]:
    """Runs argv with standard output from `opener`; returns the status, what
    reached standard output, and standard error."""
    target, release = opener()
    try:
        proc = subprocess.run(argv, stdout=target, stderr=subprocess.PIPE, timeout=timeout, **kwargs)
    finally:
        arrived = release()
    return proc.returncode, proc.stdout if target == subprocess.PIPE else arrived, proc.stderr
