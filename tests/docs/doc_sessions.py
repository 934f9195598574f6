"""Runs the example sessions that the manual page and the README show.

A session is a run of lines in an example block: a command line starting
with "$ " followed by the output it is documented to print, up to the next
command line or the end of the block. Commands run through sh in a scratch
directory that holds the sample archive of `make demo` (sample.zip), with
`quorvane` on PATH resolving to the program under test and the Python
client of the source tree importable."""
import os
import pathlib
import subprocess
import sys
from typing import List, NamedTuple

from quorvane_test import BIN, scratch_dir

SOURCE_DIR = pathlib.Path(os.environ.get("QUORVANE_SOURCE_DIR")
                          or pathlib.Path(__file__).resolve().parents[2])


class Session(NamedTuple):
    command: str
    output: str


def sessions(block_lines: List[str]) -> List[Session]:
    found: List[Session] = []
    command = None
    output: List[str] = []
    for line in block_lines:
        if line.startswith("$ "):
            if command is not None:
                found.append(Session(command, "".join(o + "\n" for o in output)))
            command, output = line[2:], []
        elif command is not None:
            output.append(line)
    if command is not None:
        found.append(Session(command, "".join(o + "\n" for o in output)))
    return found


class Workspace(NamedTuple):
    directory: pathlib.Path
    env: dict


def workspace(prefix: str) -> Workspace:
    """A scratch directory with sample.zip in it, and an environment whose
    PATH finds the program under test as `quorvane`."""
    directory = scratch_dir(prefix)
    subprocess.run([sys.executable, str(SOURCE_DIR / "scripts" / "make-sample.py"),
                    str(directory / "sample.zip")], check=True)
    bin_dir = directory / "bin"
    bin_dir.mkdir()
    (bin_dir / "quorvane").symlink_to(os.path.abspath(BIN))
    # `python3 -m quorvane` finds the client of this source tree.
    python_path = os.pathsep.join(filter(None, [str(SOURCE_DIR / "clients" / "python"),
                                                os.environ.get("PYTHONPATH")]))
    env = dict(os.environ, PATH=f"{bin_dir}{os.pathsep}{os.environ.get('PATH', '')}",
               PYTHONPATH=python_path)
    return Workspace(directory, env)


def run_session(space: Workspace, session: Session) -> subprocess.CompletedProcess:
    """Runs the command as a terminal would show it: both streams in one."""
    return subprocess.run(["sh", "-c", session.command], cwd=space.directory, env=space.env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)

