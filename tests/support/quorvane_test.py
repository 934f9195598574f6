"""Helpers for the tests that drive the built program."""
import base64
import binascii
import os
import pathlib
import re
import subprocess
import tempfile
import unittest
from typing import NamedTuple, Optional

BIN = os.environ.get("QUORVANE_BIN", "")
LIBARCHIVE_SOURCE_DIR = os.environ.get("LIBARCHIVE_SOURCE_DIR", "")
TEST_TMP = os.environ.get("QUORVANE_TEST_TMP") or tempfile.gettempdir()


class Result(NamedTuple):
    status: int
    stdout: bytes
    stderr: bytes


def run(*args, timeout: float = 120, **kwargs) -> Result:
    """Runs the program with `args` (str, bytes or paths); returns its outcome.

    A negative status is a signal, as subprocess reports it."""
    argv = [BIN] + [os.fsencode(a) if not isinstance(a, bytes) else a for a in args]
    if "env" in kwargs:
        # A sanitizer build's settings stay, whatever environment a test gives.
        kwargs["env"] = dict(kwargs["env"], **{k: v for k, v in os.environ.items()
                                               if k in ("ASAN_OPTIONS", "UBSAN_OPTIONS")})
    proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout, **kwargs)
    return Result(proc.returncode, proc.stdout, proc.stderr)


def key(name: bytes) -> str:
    return base64.b64encode(name).decode("ascii")


class Line(NamedTuple):
    type: str
    size: int
    name: bytes
    key: str


def parse_listing(stdout: bytes) -> list:
    lines = []
    for raw in stdout.split(b"\n")[:-1]:
        letter, size, entry_key = raw.decode("ascii").split("\t")
        lines.append(Line(letter, int(size), base64.b64decode(entry_key, validate=True), entry_key))
    return lines


def project_version() -> str:
    """The version CMakeLists.txt gives the project (QUORVANE_SOURCE_DIR)."""
    cmake = (pathlib.Path(os.environ["QUORVANE_SOURCE_DIR"]) / "CMakeLists.txt").read_text()
    return re.search(r"project\(quorvane VERSION (\S+)", cmake).group(1)


def scratch_dir(prefix: str) -> pathlib.Path:
    os.makedirs(TEST_TMP, exist_ok=True)
    return pathlib.Path(tempfile.mkdtemp(prefix=prefix, dir=TEST_TMP))


def libarchive_test_dir() -> Optional[pathlib.Path]:
    if not LIBARCHIVE_SOURCE_DIR:
        return None
    path = pathlib.Path(LIBARCHIVE_SOURCE_DIR) / "libarchive" / "test"
    return path if path.is_dir() else None


def uudecode(text: bytes) -> bytes:
    out = bytearray()
    lines = text.split(b"\n")
    start = next(i for i, line in enumerate(lines) if line.startswith(b"begin "))
    for line in lines[start + 1:]:
        if line.strip() in (b"end", b"`", b""):
            if line.strip() == b"end":
                break
            continue
        out += binascii.a2b_uu(line)
    return bytes(out)


def libarchive_samples(patterns, into: pathlib.Path) -> list:
    """Decodes libarchive's sample archives matching the glob patterns (on the
    names without .uu) into `into`; returns the decoded paths, sorted."""
    test_dir = libarchive_test_dir()
    if test_dir is None:
        raise unittest.SkipTest("libarchive's source tree is not available")
    into.mkdir(parents=True, exist_ok=True)
    paths = []
    for pattern in patterns:
        for uu in sorted(test_dir.glob(pattern + ".uu")):
            target = into / uu.name[:-3]
            if not target.exists():
                target.write_bytes(uudecode(uu.read_bytes()))
            paths.append(target)
    return sorted(set(paths))
