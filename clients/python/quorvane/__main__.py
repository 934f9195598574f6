"""python -m quorvane: the client's commands for people.

    python -m quorvane list ARCHIVE         one line per entry: type, size, name
    python -m quorvane cat ARCHIVE NAME     the entry's data on standard output

Names are printed escaped (escape_name), in UTF-8: printable characters as
they are, control characters as C escapes, every other byte as \\xHH, a
backslash doubled. `cat` takes a name as `list` prints it, so any name listed
can be given back.
A failure is printed as "quorvane: ARCHIVE: MESSAGE" and the exit status is the
tool's (1 when the tool gave none: a timeout, a signal, output not its own);
a command line that is not one of the above exits 64 after the usage lines.
The program is found as the client finds it (QUORVANE_BINARY, else PATH).
"""
from __future__ import annotations

import os
import sys
from typing import IO, List, Optional

from . import Entry, QuorvaneError, escape_name, list_entries, read_entry, unescape_name

USAGE = ("usage: python -m quorvane list ARCHIVE\n"
         "       python -m quorvane cat ARCHIVE NAME\n")
STATUS_USAGE = 64
STATUS_FAILED = 1


def listing_lines(entries: List[Entry]) -> List[str]:
    """The lines `list` prints: the type letter, the size (right-aligned;
    "-" when the archive does not give it) and the escaped name."""
    sizes = [str(e.size) if e.size >= 0 else "-" for e in entries]
    width = max((len(size) for size in sizes), default=0)
    return [f"{e.type} {size:>{width}} {escape_name(e.name)}\n" for e, size in zip(entries, sizes)]


def _fail(error: QuorvaneError, stderr: IO[str]) -> int:
    stderr.write(f"quorvane: {error}\n")
    return error.status if error.status is not None and error.status > 0 else STATUS_FAILED


def main(argv: Optional[List[str]] = None) -> int:
    args = sys.argv[1:] if argv is None else argv
    if len(args) == 2 and args[0] == "list":
        try:
            lines = listing_lines(list_entries(args[1]))
        except QuorvaneError as error:
            return _fail(error, sys.stderr)
        sys.stdout.buffer.write("".join(lines).encode("utf-8"))
        sys.stdout.buffer.flush()
        return 0
    if len(args) == 3 and args[0] == "cat":
        try:
            name = unescape_name(args[2])
        except ValueError as error:
            sys.stderr.write(f"quorvane: {error}\n{USAGE}")
            return STATUS_USAGE
        out = sys.stdout.buffer
        try:
            read_entry(args[1], name, out)
            out.flush()
        except QuorvaneError as error:
            return _fail(error, sys.stderr)
        return 0
    sys.stderr.write(USAGE)
    return STATUS_USAGE


if __name__ == "__main__":
    try:
        status = main()
    except BrokenPipeError:
        # The reader went away (`| head`): what it read was right; say no more.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        status = STATUS_FAILED
    sys.exit(status)
