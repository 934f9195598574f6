"""python -m quorvane: the client's commands for people.

    python -m quorvane list ARCHIVE         one line per entry: type, size, name
    python -m quorvane stat ARCHIVE         one line per entry: type, size, packed size,
                                            method, E when encrypted, mode, time, name
    python -m quorvane cat ARCHIVE NAME     the entry's data on standard output

Names are printed escaped (escape_name), in UTF-8: printable characters as
they are, control characters as C escapes, every other byte as \\xHH, a
backslash doubled; a link's target follows its name after " -> ". `stat`
prints "-" for what the archive does not record, the mode in octal and the
time in UTC. `cat` takes a name as `list` prints it, so any name listed
can be given back.
A failure is printed as "quorvane: ARCHIVE: MESSAGE" and the exit status is the
tool's (1 when the tool gave none: a timeout, a signal, output not its own);
a command line that is not one of the above exits 64 after the usage lines.
The program is found as the client finds it (QUORVANE_BINARY, else PATH).
"""
from __future__ import annotations

import os
import sys
import time
from typing import IO, List, Optional, Tuple

from . import (Entry, EntryStat, QuorvaneError, escape_name, list_entries, read_entry,
               stat_entries, unescape_name)

USAGE = ("usage: python -m quorvane list ARCHIVE\n"
         "       python -m quorvane stat ARCHIVE\n"
         "       python -m quorvane cat ARCHIVE NAME\n")
STATUS_USAGE = 64
STATUS_FAILED = 1


def listing_lines(entries: List[Entry]) -> List[str]:
    """The lines `list` prints: the type letter, the size (right-aligned;
    "-" when the archive does not give it) and the escaped name."""
    sizes = [str(e.size) if e.size >= 0 else "-" for e in entries]
    width = max((len(size) for size in sizes), default=0)
    return [f"{e.type} {size:>{width}} {escape_name(e.name)}\n" for e, size in zip(entries, sizes)]


def _columns(rows: List[List[str]], numbers: Tuple[int, ...]) -> List[str]:
    """The rows' cells, each column as wide as its widest cell: the columns
    `numbers` right-aligned, the others left-aligned; the last cell as it is."""
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]) - 1)] if rows else []
    lines = []
    for row in rows:
        cells = [cell.rjust(w) if i in numbers else cell.ljust(w)
                 for i, (cell, w) in enumerate(zip(row, widths))]
        lines.append(" ".join(cells + [row[-1]]) + "\n")
    return lines


def stat_lines(entries: List[EntryStat]) -> List[str]:
    """The lines `stat` prints: type, size, packed size, method, "E" for an
    encrypted entry, mode (octal), time (UTC) and the escaped name, with a
    link's escaped target after " -> "; "-" for what is not recorded."""
    def known(value: Optional[object], text: str) -> str:
        return "-" if value is None else text

    rows = []
    for e in entries:
        when = (time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(e.mtime))
                if e.mtime is not None else "-")
        name = escape_name(e.name) + (f" -> {escape_name(e.link)}" if e.link is not None else "")
        rows.append([e.type, str(e.size) if e.size >= 0 else "-", known(e.packed, str(e.packed)),
                     known(e.method, str(e.method)), "E" if e.encrypted else "-",
                     known(e.mode, f"{e.mode:04o}" if e.mode is not None else ""), when, name])
    return _columns(rows, (1, 2))


def _fail(error: QuorvaneError, stderr: IO[str]) -> int:
    stderr.write(f"quorvane: {error}\n")
    return error.status if error.status is not None and error.status > 0 else STATUS_FAILED


def main(argv: Optional[List[str]] = None) -> int:
    args = sys.argv[1:] if argv is None else argv
    if len(args) == 2 and args[0] in ("list", "stat"):
        try:
            lines = (listing_lines(list_entries(args[1])) if args[0] == "list"
                     else stat_lines(stat_entries(args[1])))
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
