"""Python client for the quorvane command-line tool.

quorvane lists and reads untrusted ZIP, RAR and RAR 5 archives inside a
confined process. This module runs it without a shell and with a time limit,
parses its listing strictly and turns every exit status into an exception:

    from quorvane import list_entries, read_entry

    for entry in list_entries("upload.zip"):
        if entry.type == "F":
            with open("out.bin", "wb") as out:
                read_entry("upload.zip", entry.name, out)

Only the standard library is used. Output of the tool counts as complete only
when it exits with status 0; on any other outcome an exception is raised and
whatever was already written to the output file object must be discarded.
"""
from __future__ import annotations

import base64
import os
import re
import selectors
import signal
import subprocess
import tempfile
import time
from typing import IO, Callable, Dict, List, NamedTuple, Optional, Type, Union

__all__ = [
    "Entry", "list_entries", "read_entry", "version",
    "entry_key", "parse_listing", "parse_listing_line", "error_for_status",
    "QuorvaneError", "ToolTimeoutError", "KilledBySignalError", "MalformedOutputError",
    "UnexpectedStatusError", "UsageError", "ArchiveOpenError", "MissingNameError",
    "OutOfMemoryError", "OutputWriteError", "ArchiveReadError", "InvalidKeyError",
    "NotRegularFileError", "EntryNotFoundError",
    "DEFAULT_BINARY", "DEFAULT_TIMEOUT", "READ_CHUNK",
]

DEFAULT_BINARY = "quorvane"
DEFAULT_TIMEOUT = 120.0  # seconds; the tool itself stops at 75 s of CPU time
READ_CHUNK = 65536

StrPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class Entry(NamedTuple):
    """One listing line."""
    type: str    # "F" regular file, "D" directory, "L" link, "S" anything else
    size: int    # bytes, or -1 when the archive does not say
    name: bytes  # the entry's name, any bytes
    key: str     # the name's entry key (base64), as `cat` takes it


# ---- errors -------------------------------------------------------------------

class QuorvaneError(Exception):
    """Base class: the tool did not finish with status 0.

    `status` is the exit status (negative: the signal that ended it; None:
    it never finished), `message` the tool's one-line message on standard
    error without its line break ("" when it wrote none), `argv` the command
    line that was run."""

    def __init__(self, message: str, status: Optional[int], argv: List[bytes]):
        super().__init__(message or f"quorvane ended with status {status}")
        self.message = message
        self.status = status
        self.argv = argv


class ArchiveOpenError(QuorvaneError):
    """The archive cannot be opened, is not a regular file, is not in a known
    format, or the sandbox cannot be set up (list 2, cat 3)."""


class MissingNameError(QuorvaneError):
    """The archive reader returned an entry without a name (list 3, cat 4)."""


class OutOfMemoryError(QuorvaneError):
    """The tool ran out of memory (list 4; status 1 from the archive library)."""


class OutputWriteError(QuorvaneError):
    """The tool could not write its standard output (list 5, cat 7)."""


class ArchiveReadError(QuorvaneError):
    """Reading a header (list) or the entry's data (cat) failed (status 6):
    a damaged or unsupported archive, an encrypted entry."""


class InvalidKeyError(QuorvaneError):
    """The entry key was refused (cat 2); an empty name always is."""


class NotRegularFileError(QuorvaneError):
    """The entry with that name is not a regular file (cat 5)."""


class EntryNotFoundError(QuorvaneError):
    """No entry has that name, or the scan stopped at a damaged header before
    it got there (cat 8)."""


class UsageError(QuorvaneError):
    """The tool rejected the command line (status 64)."""


class KilledBySignalError(QuorvaneError):
    """The tool was ended by a signal: SIGXCPU when it used up its CPU time,
    SIGSYS when its system-call filter killed it. `signal` is the number."""

    def __init__(self, message: str, status: Optional[int], argv: List[bytes]):
        super().__init__(message, status, argv)
        self.signal = -status if status is not None else 0


class ToolTimeoutError(QuorvaneError):
    """The tool did not finish within the timeout and was killed."""


class MalformedOutputError(QuorvaneError):
    """The tool exited 0 but printed something that is not a listing line.
    `line` holds the offending bytes."""

    def __init__(self, message: str, status: Optional[int], argv: List[bytes], line: bytes):
        super().__init__(message, status, argv)
        self.line = line


class UnexpectedStatusError(QuorvaneError):
    """An exit status that the tool is not known to use."""


_StatusTable = Dict[int, Type[QuorvaneError]]

_LIST_STATUS: _StatusTable = {
    1: OutOfMemoryError,
    2: ArchiveOpenError,
    3: MissingNameError,
    4: OutOfMemoryError,
    5: OutputWriteError,
    6: ArchiveReadError,
    64: UsageError,
}

_CAT_STATUS: _StatusTable = {
    1: OutOfMemoryError,
    2: InvalidKeyError,
    3: ArchiveOpenError,
    4: MissingNameError,
    5: NotRegularFileError,
    6: ArchiveReadError,
    7: OutputWriteError,
    8: EntryNotFoundError,
    64: UsageError,
}

_VERSION_STATUS: _StatusTable = {64: UsageError}
_STATUS_TABLES: Dict[str, _StatusTable] = {
    "list": _LIST_STATUS, "cat": _CAT_STATUS, "version": _VERSION_STATUS}


def error_for_status(command: str, status: int) -> Type[QuorvaneError]:
    """The exception class for a non-zero exit status of `command`
    ("list", "cat" or "version"); a negative status is a signal."""
    if status < 0:
        return KilledBySignalError
    return _STATUS_TABLES[command].get(status, UnexpectedStatusError)


# ---- entry keys and listing lines ----------------------------------------------

_KEY = re.compile(rb"(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?")
_SIZE = re.compile(rb"-1|0|[1-9][0-9]{0,18}")
_TYPES = (b"F", b"D", b"L", b"S")


def entry_key(name: bytes) -> str:
    """The entry key of a name: its bytes in standard base64."""
    return base64.b64encode(name).decode("ascii")


def parse_listing_line(line: bytes) -> Optional[Entry]:
    """One listing line without its line break, or None if it is not one.

    Only what the tool writes is accepted: one of the four type letters, a
    decimal size (-1 or a number without leading zeros), and a canonical
    base64 key, separated by single TABs."""
    fields = line.split(b"\t")
    if len(fields) != 3:
        return None
    letter, size, key = fields
    if letter not in _TYPES or not _SIZE.fullmatch(size) or not _KEY.fullmatch(key):
        return None
    name = base64.b64decode(key, validate=True)
    if base64.b64encode(name) != key:  # stray bits in the last group
        return None
    return Entry(letter.decode("ascii"), int(size), name, key.decode("ascii"))


def parse_listing(data: bytes, argv: Optional[List[bytes]] = None) -> List[Entry]:
    """Every line of a complete listing; raises MalformedOutputError on the
    first line that is not a listing line, or on a missing final line break."""
    argv = argv or []
    if not data:
        return []
    if not data.endswith(b"\n"):
        last = data.rsplit(b"\n", 1)[-1]
        raise MalformedOutputError(f"listing ends inside a line: {last!r}", 0, argv, last)
    entries = []
    for line in data[:-1].split(b"\n"):
        entry = parse_listing_line(line)
        if entry is None:
            raise MalformedOutputError(f"not a listing line: {line!r}", 0, argv, line)
        entries.append(entry)
    return entries


# ---- running the tool --------------------------------------------------------------

def _message(stderr: bytes) -> str:
    return stderr.decode("utf-8", "backslashreplace").rstrip("\n")


class _Outcome(NamedTuple):
    status: int    # exit status; negative: the signal that ended the tool
    stderr: bytes  # everything the tool wrote to standard error


def _run(argv: List[bytes], sink: Callable[[bytes], object], timeout: float) -> _Outcome:
    """Runs argv (no shell, standard input from /dev/null) and hands every
    chunk of standard output to `sink` as it arrives. Standard error goes to
    a temporary file, so a full error pipe cannot stall the tool. Raises
    ToolTimeoutError, after killing the tool, when it has not finished within
    `timeout` seconds; the time spent in `sink` counts. Whatever `sink`
    raises ends the run the same way: the tool is killed and reaped."""
    deadline = time.monotonic() + timeout
    with tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=err, close_fds=True, shell=False)
        try:
            stdout = proc.stdout
            assert stdout is not None
            with selectors.DefaultSelector() as selector:
                selector.register(stdout.fileno(), selectors.EVENT_READ)
                while True:
                    remaining = deadline - time.monotonic()
                    if remaining <= 0 or not selector.select(remaining):
                        raise _timed_out(proc, argv, timeout)
                    chunk = os.read(stdout.fileno(), READ_CHUNK)
                    if not chunk:
                        break
                    sink(chunk)
            try:
                status = proc.wait(max(deadline - time.monotonic(), 0))
            except subprocess.TimeoutExpired:
                raise _timed_out(proc, argv, timeout) from None
        finally:
            if proc.returncode is None:
                proc.kill()
                proc.wait()
            if proc.stdout is not None:
                proc.stdout.close()
        err.seek(0)
        return _Outcome(status, err.read())


def _timed_out(proc: "subprocess.Popen[bytes]", argv: List[bytes],
               timeout: float) -> ToolTimeoutError:
    proc.kill()
    proc.wait()
    return ToolTimeoutError(f"no result within {timeout:g} s", None, argv)


def _command(binary: StrPath, *args: StrPath) -> List[bytes]:
    return [os.fsencode(binary)] + [os.fsencode(a) for a in args]


def _run_checked(command: str, argv: List[bytes], sink: Callable[[bytes], object],
                 timeout: float) -> None:
    status, stderr = _run(argv, sink, timeout)
    if status == 0:
        return
    message = _message(stderr)
    if status < 0 and not message:
        try:
            message = f"killed by {signal.Signals(-status).name}"
        except ValueError:
            message = f"killed by signal {-status}"
    raise error_for_status(command, status)(message, status, argv)


# ---- the three commands --------------------------------------------------------------

def list_entries(path: StrPath, *, binary: StrPath = DEFAULT_BINARY,
                 timeout: float = DEFAULT_TIMEOUT) -> List[Entry]:
    """Every entry of the archive at `path`, in archive order.

    Raises a QuorvaneError subclass when the tool does not exit 0 (lines it
    printed before the failure are not returned), MalformedOutputError when
    a line of its output is not a listing line, and OSError when the program
    cannot be started."""
    argv = _command(binary, "list", path)
    chunks: List[bytes] = []
    _run_checked("list", argv, chunks.append, timeout)
    return parse_listing(b"".join(chunks), argv)


def read_entry(path: StrPath, name: Union[bytes, str, Entry], out: IO[bytes], *,
               binary: StrPath = DEFAULT_BINARY, timeout: float = DEFAULT_TIMEOUT) -> int:
    """Writes the data of the first entry called `name` (bytes; a str is
    taken as UTF-8; or an Entry from list_entries) to the binary file object
    `out` as it arrives, and returns the number of bytes written.

    The entry is never held in memory whole. Raises a QuorvaneError subclass
    when the tool does not exit 0, OSError when the program cannot be
    started, and whatever `out.write` raises; on any exception, what was
    written to `out` is incomplete and must be discarded."""
    if isinstance(name, Entry):
        key = name.key
    elif isinstance(name, str):
        key = entry_key(name.encode("utf-8"))
    elif isinstance(name, (bytes, bytearray)):
        key = entry_key(bytes(name))
    else:
        raise TypeError(f"name must be bytes, str or Entry, not {type(name).__name__}")
    argv = _command(binary, "cat", path, key)
    written = 0

    def sink(chunk: bytes) -> None:
        nonlocal written
        view = memoryview(chunk)
        while view:
            n = out.write(view)
            if n is None:  # a raw stream that would block; buffered ones never return None
                raise BlockingIOError("output file object accepted nothing")
            view = view[n:]
            written += n

    _run_checked("cat", argv, sink, timeout)
    return written


def version(*, binary: StrPath = DEFAULT_BINARY, timeout: float = DEFAULT_TIMEOUT) -> str:
    """The tool's version line, without its line break."""
    argv = _command(binary, "version")
    chunks: List[bytes] = []
    _run_checked("version", argv, chunks.append, timeout)
    data = b"".join(chunks)
    if not data.endswith(b"\n") or data.count(b"\n") != 1:
        raise MalformedOutputError(f"not a version line: {data!r}", 0, argv, data)
    return data[:-1].decode("utf-8", "backslashreplace")
