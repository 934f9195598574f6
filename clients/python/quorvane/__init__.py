"""Python client for the quorvane command-line tool.

quorvane lists and reads untrusted ZIP, RAR and RAR 5 archives inside a
confined process. This module runs it without a shell and with a time limit,
parses its output strictly and turns every exit status into an exception:

    from quorvane import list_entries, read_entry

    for entry in list_entries("upload.zip"):
        if entry.type == "F":
            with open("out.bin", "wb") as out:
                read_entry("upload.zip", entry.name, out)

To read every entry, one run of the tool streams them all:

    from quorvane import EntryDataError, dump_entries

    with dump_entries("upload.zip") as entries:
        for entry in entries:
            if entry.type == "F":
                try:
                    for chunk in entry.chunks():
                        scan(entry.name, chunk)
                except EntryDataError as error:
                    print("damaged:", entry.name, error.message)

The program run is the `binary=` argument, else the one the environment
variable QUORVANE_BINARY names, else `quorvane` looked up on PATH, all read
when the function is called.

Only the standard library is used. Output of the tool counts as complete only
when it exits with status 0; on any other outcome an exception is raised and
whatever was already written to the output file object must be discarded.
Every exception names the archive (and the entry, for one entry's failure)
when it is printed; its `message` holds the tool's own text.

To learn what each entry is without reading its data (its packed size,
method, whether it is encrypted), stat_entries describes them all:

    from quorvane import stat_entries

    for entry in stat_entries("upload.zip"):
        if entry.encrypted or (entry.packed and entry.size > 1000 * entry.packed):
            quarantine("upload.zip")

`python -m quorvane list ARCHIVE`, `python -m quorvane stat ARCHIVE` and
`python -m quorvane cat ARCHIVE NAME` do the same for people, with names
escaped as `escape_name` writes them.
"""
from __future__ import annotations

import base64
import collections
import fcntl
import json
import os
import re
import selectors
import signal
import subprocess
import tempfile
import time
from types import TracebackType
from typing import (IO, Callable, Deque, Dict, Iterator, List, NamedTuple, Optional, Tuple, Type,
                    TypeVar, Union)

__version__ = "1.4.0"

__all__ = [
    "Entry", "list_entries", "read_entry", "version", "EntryStat", "stat_entries",
    "parse_stat_line",
    "dump_entries", "Dump", "DumpedEntry", "EntryDataError", "EntryTooLargeError",
    "entry_key", "escape_name", "unescape_name", "parse_listing", "parse_listing_line",
    "error_for_status",
    "QuorvaneError", "ToolTimeoutError", "KilledBySignalError", "MalformedOutputError",
    "UnexpectedStatusError", "UsageError", "ArchiveOpenError", "MissingNameError",
    "OutOfMemoryError", "OutputWriteError", "ArchiveReadError", "InvalidKeyError",
    "NotRegularFileError", "EntryNotFoundError", "EncryptedEntryError", "EncryptedArchiveError",
    "ProgramNotFoundError",
    "BINARY_VARIABLE", "DEFAULT_TIMEOUT", "DEFAULT_READ_LIMIT", "READ_CHUNK",
]

# The environment variable that names the program when no `binary=` is given;
# without it, `quorvane` is looked up on PATH.
BINARY_VARIABLE = "QUORVANE_BINARY"
DEFAULT_TIMEOUT = 120.0  # seconds; the tool itself stops at 75 s of CPU time
# The most that DumpedEntry.read() with no size holds (dump_entries's read_limit).
DEFAULT_READ_LIMIT = 64 << 20
READ_CHUNK = 65536

StrPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class Entry(NamedTuple):
    """One listing line."""
    type: str    # "F" regular file, "D" directory, "L" link, "S" anything else
    size: int    # bytes, or -1 when the archive does not say
    name: bytes  # the entry's name, any bytes
    key: str     # the name's entry key (base64), as `cat` takes it


class EntryStat(NamedTuple):
    """One entry as `stat` describes it, without its data."""
    type: str                # as Entry.type
    size: int                # as Entry.size
    name: bytes              # as Entry.name
    key: str                 # as Entry.key
    packed: Optional[int]    # the bytes its data takes in the archive; None for neither ZIP nor RAR
    method: Optional[str]    # "store", "deflate", ..., "method-N"; None for neither ZIP nor RAR
    encrypted: bool          # its data is encrypted
    mtime: Optional[int]     # modification time, seconds since the epoch; None when it has none
    mode: Optional[int]      # permission bits the archive records (0o644); None when it records none
    link: Optional[bytes]    # a link's target, any bytes; None for other entries


# ---- errors -------------------------------------------------------------------

# The commands whose second argument is the archive's path.
_ARCHIVE_COMMANDS = (b"list", b"cat", b"dump", b"stat")


class QuorvaneError(Exception):
    """Base class: the tool did not finish with status 0 (or, for
    EntryTooLargeError, its output went past a limit of the caller's).

    `status` is the exit status (negative: the signal that ended it; None:
    it never finished), `message` the tool's one-line message on standard
    error without its line break ("" when it wrote none), `argv` the command
    line that was run and `archive` the archive's path in it (None for
    `version`). Printed, the error reads "ARCHIVE: MESSAGE", the path
    escaped as escape_name writes names."""

    def __init__(self, message: str, status: Optional[int], argv: List[bytes]):
        super().__init__(message or f"quorvane ended with status {status}")
        self.message = message
        self.status = status
        self.argv = argv
        self.archive: Optional[bytes] = (
            argv[2] if len(argv) > 2 and argv[1] in _ARCHIVE_COMMANDS else None)

    def _names(self) -> List[bytes]:
        """What the printed error starts with: the archive, then the entry."""
        return [] if self.archive is None else [self.archive]

    def __str__(self) -> str:
        text = self.message or f"quorvane ended with status {self.status}"
        return "".join(escape_name(name) + ": " for name in self._names()) + text


class ProgramNotFoundError(QuorvaneError):
    """The quorvane program could not be started: `path` (as given, or
    looked up on PATH when it has no slash) does not exist or is not
    executable. `status` is None: nothing ran."""

    def __init__(self, message: str, status: Optional[int], argv: List[bytes], path: bytes = b""):
        super().__init__(message, status, argv)
        self.path = path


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


class EntryDataError(ArchiveReadError):
    """The data of one entry of a dump could not be read (damaged, encrypted,
    cut short); what came before it is partial. The dump goes on with the
    next entry, so `status` is None. `message` reads as `cat` would say it
    ("archive read failed: ..."); `entry` is the entry it belongs to (from
    read_entry: the entry asked for, type "F" and size -1 unless it was given
    as an Entry). Printed, it reads "ARCHIVE: NAME: MESSAGE"."""

    def __init__(self, message: str, status: Optional[int], argv: List[bytes], entry: Entry):
        super().__init__(message, status, argv)
        self.entry = entry

    def _names(self) -> List[bytes]:
        return super()._names() + [self.entry.name]


class EncryptedEntryError(EntryDataError):
    """The entry's data is encrypted, and no passphrase is ever given: from
    `read_entry` (cat status 6, "archive read failed: entry is encrypted"),
    or for one entry of a dump (status None; the dump goes on), whatever the
    archive's format. Quarantine rather than call it damaged."""


class EncryptedArchiveError(ArchiveReadError):
    """The archive's headers themselves are encrypted, so not even its
    entries' names can be read (list and dump status 6, "archive list
    failed: archive headers are encrypted")."""


class EntryTooLargeError(QuorvaneError):
    """DumpedEntry.read() with no size was refused: the entry's data is more
    than `limit` bytes (dump_entries's read_limit). Nothing of it was taken:
    read it through chunks() or read(size), which never hold it whole.
    `entry` is the entry; `status` is None, as the tool goes on."""

    def __init__(self, message: str, status: Optional[int], argv: List[bytes], entry: Entry,
                 limit: int):
        super().__init__(message, status, argv)
        self.entry = entry
        self.limit = limit

    def _names(self) -> List[bytes]:
        return super()._names() + [self.entry.name]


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

_DUMP_STATUS: _StatusTable = {
    1: OutOfMemoryError,
    2: ArchiveOpenError,
    3: MissingNameError,
    4: OutOfMemoryError,
    5: OutputWriteError,
    6: ArchiveReadError,
    9: EntryDataError,
    64: UsageError,
}

_VERSION_STATUS: _StatusTable = {64: UsageError}
_STATUS_TABLES: Dict[str, _StatusTable] = {
    "list": _LIST_STATUS, "cat": _CAT_STATUS, "dump": _DUMP_STATUS, "stat": _LIST_STATUS,
    "version": _VERSION_STATUS}


def error_for_status(command: str, status: int) -> Type[QuorvaneError]:
    """The exception class for a non-zero exit status of `command`
    ("list", "cat", "dump", "stat" or "version"); a negative status is a signal.
    (`dump_entries` raises none for status 9: its entries say it.)"""
    if status < 0:
        return KilledBySignalError
    return _STATUS_TABLES[command].get(status, UnexpectedStatusError)


# ---- entry keys and listing lines ----------------------------------------------

_KEY = re.compile(rb"(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?")
_SIZE = re.compile(rb"-1|0|[1-9][0-9]{0,18}")
_TYPES = (b"F", b"D", b"L", b"S")


def entry_key(name: Union[bytes, str]) -> str:
    """The entry key of a name: its bytes (a str is taken as UTF-8, as
    read_entry takes it) in standard base64."""
    if isinstance(name, str):
        name = name.encode("utf-8")
    elif isinstance(name, bytearray):
        name = bytes(name)
    elif not isinstance(name, bytes):
        raise TypeError(f"name must be bytes or str, not {type(name).__name__}")
    return base64.b64encode(name).decode("ascii")


# The C escapes of control characters; every other byte that does not print is
# written \xHH.
_ESCAPES = {0x07: "\\a", 0x08: "\\b", 0x09: "\\t", 0x0A: "\\n", 0x0B: "\\v", 0x0C: "\\f",
            0x0D: "\\r", 0x5C: "\\\\"}
_UNESCAPES = {value[1]: key for key, value in _ESCAPES.items()}
_HEX = "0123456789abcdefABCDEF"


def escape_name(name: bytes) -> str:
    """A name as people read it: UTF-8 characters that print (a space
    included) as they are, a backslash as \\\\, control characters as C
    escapes (\\n, \\t, ...), and every other byte (bytes that are not
    UTF-8, characters that do not print, such as U+202E) as \\xHH. The
    result is printable text with no line break; unescape_name reverses it."""
    out: List[str] = []
    text = name.decode("utf-8", "surrogateescape")
    for char in text:
        code = ord(char)
        if code < 0x80 and code in _ESCAPES:
            out.append(_ESCAPES[code])
        elif char.isprintable():
            out.append(char)
        else:
            out.extend(f"\\x{byte:02x}" for byte in char.encode("utf-8", "surrogateescape"))
    return "".join(out)


def unescape_name(text: str) -> bytes:
    """The name that escape_name wrote as `text` (a str from the command line
    may carry bytes that are not UTF-8, as os.fsdecode keeps them). Raises
    ValueError on a backslash that starts no escape escape_name writes."""
    out = bytearray()
    i = 0
    while i < len(text):
        char = text[i]
        if char != "\\":
            out += char.encode("utf-8", "surrogateescape")
            i += 1
            continue
        follower = text[i + 1:i + 2]
        if follower in _UNESCAPES:
            out.append(_UNESCAPES[follower])
            i += 2
        elif follower == "x" and len(text) >= i + 4 and all(c in _HEX for c in text[i + 2:i + 4]):
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        else:
            raise ValueError(f"not an escape at offset {i} of the name: {text[i:i + 4]!r}")
    return bytes(out)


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


_Line = TypeVar("_Line")


def _parse_lines(data: bytes, argv: List[bytes], parse_line: Callable[[bytes], Optional[_Line]],
                 output: str, line_kind: str) -> List[_Line]:
    """Every line of complete output, each read by `parse_line`; raises
    MalformedOutputError on the first line it refuses, or on a missing final
    line break. `output` and `line_kind` name them in the message."""
    if not data:
        return []
    if not data.endswith(b"\n"):
        last = data.rsplit(b"\n", 1)[-1]
        raise MalformedOutputError(f"{output} ends inside a line: {last!r}", 0, argv, last)
    parsed = []
    for line in data[:-1].split(b"\n"):
        item = parse_line(line)
        if item is None:
            raise MalformedOutputError(f"not a {line_kind} line: {line!r}", 0, argv, line)
        parsed.append(item)
    return parsed


def parse_listing(data: bytes, argv: Optional[List[bytes]] = None) -> List[Entry]:
    """Every line of a complete listing; raises MalformedOutputError on the
    first line that is not a listing line, or on a missing final line break."""
    return _parse_lines(data, argv or [], parse_listing_line, "listing", "listing")


_STAT_KEYS = ("key", "type", "size", "packed", "method", "encrypted", "mtime", "mode", "link")
_METHOD = re.compile(r"[a-z][a-z0-9]*(?:-[0-9]{1,5})?")
_MODE_BITS = 0o7777


class _Pairs(List[Tuple[str, object]]):
    """A JSON object's members in their order (json's object_pairs_hook)."""


def _key_bytes(value: object) -> Optional[bytes]:
    """The name behind a canonical entry key, or None if `value` is not one."""
    if not isinstance(value, str) or not _KEY.fullmatch(value.encode("ascii")):
        return None
    name = base64.b64decode(value, validate=True)
    return name if base64.b64encode(name).decode("ascii") == value else None


_INT64_MAX = (1 << 63) - 1


def _integer(value: object, low: int, high: int) -> Optional[int]:
    """`value` when it is an integer from `low` to `high` (not a bool), else None."""
    if isinstance(value, int) and not isinstance(value, bool) and low <= value <= high:
        return value
    return None


def parse_stat_line(line: bytes) -> Optional[EntryStat]:
    """One `stat` line without its line break, or None if it is not one.

    Only what the tool writes is accepted: plain ASCII, one JSON object with
    exactly the keys of EntryStat's description in their order, each value
    of its type (a canonical base64 key, a type letter, integers in range)."""
    try:
        pairs = json.loads(line.decode("ascii"), object_pairs_hook=_Pairs)
    except (UnicodeDecodeError, ValueError):
        return None
    if not isinstance(pairs, _Pairs) or tuple(k for k, _ in pairs) != _STAT_KEYS:
        return None
    v = dict(pairs)
    key = v["key"] if isinstance(v["key"], str) else None
    name = _key_bytes(key)
    kind = v["type"] if v["type"] in ("F", "D", "L", "S") and isinstance(v["type"], str) else None
    size = _integer(v["size"], -1, _INT64_MAX)
    packed = _integer(v["packed"], 0, _INT64_MAX)
    method = v["method"] if isinstance(v["method"], str) and _METHOD.fullmatch(v["method"]) else None
    encrypted = v["encrypted"] if isinstance(v["encrypted"], bool) else None
    mtime = _integer(v["mtime"], -_INT64_MAX - 1, _INT64_MAX)
    mode = _integer(v["mode"], 0, _MODE_BITS)
    link = _key_bytes(v["link"])
    # A value that is null where null is allowed, or else of its type.
    if (key is None or name is None or kind is None or size is None or encrypted is None
            or (packed is None and v["packed"] is not None)
            or (method is None and v["method"] is not None)
            or (mtime is None and v["mtime"] is not None)
            or (mode is None and v["mode"] is not None)
            or (link is None and v["link"] is not None)):
        return None
    return EntryStat(kind, size, name, key, packed, method, encrypted, mtime, mode, link)


# ---- running the tool --------------------------------------------------------------

def _message(stderr: bytes) -> str:
    return stderr.decode("utf-8", "backslashreplace").rstrip("\n")


class _Outcome(NamedTuple):
    status: int    # exit status; negative: the signal that ended the tool
    stderr: bytes  # everything the tool wrote to standard error


# The capacity asked for the pipe of the tool's output: with the kernel's
# default 64 KiB, every 64 KiB chunk the tool writes waits for the reader, and
# the two take turns instead of running at once (half as much time again for
# a 1 GiB entry).
_PIPE_SIZE = 1 << 20
_F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)


def _widen_pipe(fd: int) -> None:
    try:
        fcntl.fcntl(fd, _F_SETPIPE_SZ, _PIPE_SIZE)
    except OSError:
        pass  # a smaller pipe (pipe-max-size) is slower, not wrong


def _start(argv: List[bytes], stderr: IO[bytes]) -> "subprocess.Popen[bytes]":
    """Starts argv without a shell, standard input from /dev/null; a program
    that cannot be started raises ProgramNotFoundError naming it."""
    try:
        return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=stderr, close_fds=True, shell=False)
    except (FileNotFoundError, PermissionError, NotADirectoryError) as error:
        path = argv[0].decode("utf-8", "backslashreplace")
        raise ProgramNotFoundError(
            f"cannot run the quorvane program {path!r}: {error.strerror} (name it with "
            f"binary= or {BINARY_VARIABLE})", None, argv, argv[0]) from error


def _run(argv: List[bytes], sink: Callable[[bytes], object], timeout: float) -> _Outcome:
    """Runs argv (no shell, standard input from /dev/null) and hands every
    chunk of standard output to `sink` as it arrives. Standard error goes to
    a temporary file, so a full error pipe cannot stall the tool. Raises
    ToolTimeoutError, after killing the tool, when it has not finished within
    `timeout` seconds; the time spent in `sink` counts. Whatever `sink`
    raises ends the run the same way: the tool is killed and reaped."""
    deadline = time.monotonic() + timeout
    with tempfile.TemporaryFile() as err:
        proc = _start(argv, err)
        try:
            stdout = proc.stdout
            assert stdout is not None
            _widen_pipe(stdout.fileno())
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


def _program(binary: Optional[StrPath]) -> bytes:
    """The program to run: `binary`, else QUORVANE_BINARY (when set and not
    empty), else `quorvane`, which the start looks up on PATH."""
    if binary is not None:
        return os.fsencode(binary)
    named = os.environb.get(os.fsencode(BINARY_VARIABLE), b"")
    return named or b"quorvane"


def _command(binary: Optional[StrPath], *args: StrPath) -> List[bytes]:
    return [_program(binary)] + [os.fsencode(a) for a in args]


def _status_error(command: str, status: int, stderr: bytes, argv: List[bytes],
                  entry: Optional[Entry] = None) -> QuorvaneError:
    """The exception for a run of `command` that ended with `status` != 0;
    `entry` is the entry that `cat` was asked for."""
    message = _message(stderr)
    if status < 0 and not message:
        try:
            message = f"killed by {signal.Signals(-status).name}"
        except ValueError:
            message = f"killed by signal {-status}"
    if (status == 6 and command == "cat" and entry is not None
            and message == _READ_FAILED + ENCRYPTED_ENTRY):
        return EncryptedEntryError(message, status, argv, entry)
    if status == 6 and command in ("list", "dump", "stat") and message == _LIST_FAILED + ENCRYPTED_HEADERS:
        return EncryptedArchiveError(message, status, argv)
    return error_for_status(command, status)(message, status, argv)


def _run_checked(command: str, argv: List[bytes], sink: Callable[[bytes], object],
                 timeout: float, entry: Optional[Entry] = None) -> None:
    status, stderr = _run(argv, sink, timeout)
    if status != 0:
        raise _status_error(command, status, stderr, argv, entry)


# ---- the commands --------------------------------------------------------------------

def list_entries(path: StrPath, *, binary: Optional[StrPath] = None,
                 timeout: float = DEFAULT_TIMEOUT) -> List[Entry]:
    """Every entry of the archive at `path`, in archive order.

    Raises a QuorvaneError subclass when the tool does not exit 0 (lines it
    printed before the failure are not returned), MalformedOutputError when
    a line of its output is not a listing line, and ProgramNotFoundError when
    the program cannot be started."""
    argv = _command(binary, "list", path)
    chunks: List[bytes] = []
    _run_checked("list", argv, chunks.append, timeout)
    return parse_listing(b"".join(chunks), argv)


def stat_entries(path: StrPath, *, binary: Optional[StrPath] = None,
                 timeout: float = DEFAULT_TIMEOUT) -> List[EntryStat]:
    """Every entry of the archive at `path`, in archive order, described
    without its data: its type, size and name as list_entries gives them,
    and its packed size, method, encryption, time, mode and link target.

    Raises as list_entries does (the tool's statuses are those of `list`),
    and MalformedOutputError when a line of its output is not a `stat` line."""
    argv = _command(binary, "stat", path)
    chunks: List[bytes] = []
    _run_checked("stat", argv, chunks.append, timeout)
    return _parse_lines(b"".join(chunks), argv, parse_stat_line, "description", "stat")


def read_entry(path: StrPath, name: Union[bytes, str, Entry], out: IO[bytes], *,
               binary: Optional[StrPath] = None, timeout: float = DEFAULT_TIMEOUT) -> int:
    """Writes the data of the first entry called `name` (bytes; a str is
    taken as UTF-8; or an Entry from list_entries) to the binary file object
    `out` as it arrives, and returns the number of bytes written.

    The entry is never held in memory whole. Raises a QuorvaneError subclass
    when the tool does not exit 0 (ProgramNotFoundError when the program
    cannot be started), and whatever `out.write` raises; on any exception, what was
    written to `out` is incomplete and must be discarded."""
    if isinstance(name, Entry):
        entry = name
    elif isinstance(name, str):
        entry = Entry("F", -1, name.encode("utf-8"), entry_key(name))
    elif isinstance(name, (bytes, bytearray)):
        entry = Entry("F", -1, bytes(name), entry_key(bytes(name)))
    else:
        raise TypeError(f"name must be bytes, str or Entry, not {type(name).__name__}")
    argv = _command(binary, "cat", path, entry.key)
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

    _run_checked("cat", argv, sink, timeout, entry)
    return written


def version(*, binary: Optional[StrPath] = None, timeout: float = DEFAULT_TIMEOUT) -> str:
    """The tool's version line, without its line break."""
    argv = _command(binary, "version")
    chunks: List[bytes] = []
    _run_checked("version", argv, chunks.append, timeout)
    data = b"".join(chunks)
    if not data.endswith(b"\n") or data.count(b"\n") != 1:
        raise MalformedOutputError(f"not a version line: {data!r}", 0, argv, data)
    return data[:-1].decode("utf-8", "backslashreplace")


# ---- dump: every entry and its data, streamed ----------------------------------------

_CHUNK_LENGTH = re.compile(rb"[1-9][0-9]{0,4}")
_DUMP_CHUNK_MAX = 65536
# The longest line taken: a listing line of a name of 65535 bytes is some
# 87 KiB; a longer one is malformed output, never a reason to buffer more.
_DUMP_LINE_MAX = 1 << 20
# What one read of the tool's output asks for.
_DUMP_READ = 1 << 20
_READ_FAILED = "archive read failed: "
_LIST_FAILED = "archive list failed: "
# The tool's fixed texts for encrypted data and encrypted headers.
ENCRYPTED_ENTRY = "entry is encrypted"
ENCRYPTED_HEADERS = "archive headers are encrypted"


class DumpedEntry:
    """One entry of a dump, as it comes: its listing line (`entry`, and the
    same fields as attributes) and, for a regular file ("F"), its data,
    through `chunks()` or `read()`. The data is never held whole, but by
    read() with no size, which holds at most the dump's `read_limit` bytes.

    When its data cannot be read, reading it raises EntryDataError after the
    partial data, and `error` holds that exception from then on. Data left
    unread when the dump moves to the next entry is skipped (its `error` is
    still set); reading it afterwards raises ValueError."""

    def __init__(self, dump: "Dump", entry: Entry):
        self._dump = dump
        self.entry = entry
        self.error: Optional[EntryDataError] = None
        self._pending: Deque[bytes] = collections.deque()  # taken, not yet handed out
        self._received = 0           # data bytes taken from the tool so far
        self._done = entry.type != "F"  # the closing line has been read
        self._skipped = False        # data went unread

    @property
    def type(self) -> str:
        return self.entry.type

    @property
    def size(self) -> int:
        return self.entry.size

    @property
    def name(self) -> bytes:
        return self.entry.name

    @property
    def key(self) -> str:
        return self.entry.key

    @property
    def complete(self) -> bool:
        """True once all of its data has arrived whole (always for entries
        other than "F"); False while it is being read, or when it failed."""
        return self._done and self.error is None

    def _next(self) -> Optional[bytes]:
        """The next piece of data, or None at its end; raises the entry's
        EntryDataError at a failure and ValueError when it was skipped."""
        if self._pending:
            return self._pending.popleft()
        if self._skipped:
            raise ValueError("the dump has moved past this entry's data")
        if self._done:
            if self.error is not None:
                raise self.error
            return None
        piece = self._dump._data_chunk(self)
        if piece is None and self.error is not None:
            raise self.error
        return piece

    def chunks(self) -> Iterator[bytes]:
        """The data as it arrives, in pieces of at most 65536 bytes."""
        while True:
            piece = self._next()
            if piece is None:
                return
            yield piece

    def read(self, size: int = -1) -> bytes:
        """Up to `size` bytes of data (all the rest when negative); b"" at
        its end. Bytes that came before a failure are returned first; the
        next call raises EntryDataError.

        With no size, the rest is held in memory whole, so it is refused
        with EntryTooLargeError when it is more than the dump's `read_limit`
        bytes (by the declared size before anything is read; when the size is
        not declared, once that much has come, and what came stays to read)."""
        limit = self._dump.read_limit if size < 0 else None
        if limit is not None and self.size >= 0:
            handed_out = self._received - sum(len(piece) for piece in self._pending)
            if self.size - handed_out > limit:
                raise self._too_large(limit)
        parts: List[bytes] = []
        have = 0
        while size < 0 or have < size:
            try:
                piece = self._next()
            except EntryDataError:
                if parts:
                    break
                raise
            if piece is None:
                break
            if size >= 0 and have + len(piece) > size:
                self._pending.appendleft(piece[size - have:])
                piece = piece[:size - have]
            parts.append(piece)
            have += len(piece)
            if limit is not None and have > limit:
                self._pending.extendleft(reversed(parts))
                raise self._too_large(limit)
        return b"".join(parts)

    def _too_large(self, limit: int) -> EntryTooLargeError:
        size = f"{self.size} bytes" if self.size >= 0 else "more data"
        return EntryTooLargeError(
            f"read() with no size holds at most {limit} bytes and the entry has {size}; "
            "read it through chunks() or read(size)", None, self._dump.argv, self.entry, limit)

    def readable(self) -> bool:
        return True

    def __repr__(self) -> str:
        return f"DumpedEntry({self.entry!r})"


class Dump:
    """A running `quorvane dump`: iterate over it for the entries, each a
    DumpedEntry, in archive order, as they come. Use it as a context manager
    (or call close()) so that the tool is stopped when you stop early.

    When the walk is over, the tool's status decides: 0 (every entry whole)
    and 9 (every entry seen, but the data of some failed, which those entries
    say) end the iteration; any other status raises the client's exception
    for it (ArchiveReadError when a header could not be read, ...), after
    the entries before it. Output that does not follow the framing raises
    MalformedOutputError. `status` holds the exit status once known and
    `failed` the entries whose data failed. Status 9 itself raises nothing:
    an entry whose data failed raises EntryDataError (EncryptedEntryError
    when it is encrypted) when its data is read, through chunks() or read();
    a loop that reads no data learns of the failures from `status` and
    `failed` once it is over. `timeout` bounds the whole run,
    the time the caller spends on the entries included; `read_limit` (None:
    no limit) is the most an entry's read() with no size holds."""

    def __init__(self, argv: List[bytes], timeout: float,
                 read_limit: Optional[int] = DEFAULT_READ_LIMIT):
        self.argv = argv
        self.timeout = timeout
        self.read_limit = read_limit
        self.status: Optional[int] = None
        self.failed: List[DumpedEntry] = []
        self._deadline = time.monotonic() + timeout
        self._block = b""  # the last block of output read; unread from _pos on
        self._pos = 0
        self._eof = False
        self._started = False
        self._current: Optional[DumpedEntry] = None
        self._stderr = tempfile.TemporaryFile()
        try:
            self._proc: "subprocess.Popen[bytes]" = _start(argv, self._stderr)
        except BaseException:
            self._stderr.close()
            raise
        stdout = self._proc.stdout
        assert stdout is not None
        self._stdout = stdout
        self._fd = stdout.fileno()
        _widen_pipe(self._fd)
        # Non-blocking: a read is tried first, and only waited for (select,
        # with what is left of the timeout) when nothing is there yet.
        os.set_blocking(self._fd, False)
        self._selector = selectors.DefaultSelector()
        self._selector.register(self._fd, selectors.EVENT_READ)

    def __enter__(self) -> "Dump":
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def close(self) -> None:
        """Stops the tool if it still runs and releases what the dump holds."""
        proc = getattr(self, "_proc", None)
        if proc is not None and proc.returncode is None:
            proc.kill()
            proc.wait()
        if hasattr(self, "_selector"):
            self._selector.close()
            self._stdout.close()
        self._stderr.close()

    def __iter__(self) -> Iterator[DumpedEntry]:
        if self._started:
            raise RuntimeError("a dump can be iterated once")
        self._started = True
        return self._entries()

    # -- reading the tool's output --

    def _read(self, size: int = _DUMP_READ) -> bytes:
        """Up to `size` bytes of output, as many as are there (b"" at its
        end); raises ToolTimeoutError past the deadline."""
        while True:
            remaining = self._deadline - time.monotonic()
            if remaining <= 0:
                raise _timed_out(self._proc, self.argv, self.timeout)
            try:
                block = os.read(self._fd, size)
            except BlockingIOError:
                if not self._selector.select(remaining):
                    raise _timed_out(self._proc, self.argv, self.timeout) from None
                continue
            if not block:
                self._eof = True
            return block

    def _line(self) -> Optional[bytes]:
        """The next line without its line break, or None when the output
        ends first (what it ends with is then the unread rest)."""
        end = self._block.find(b"\n", self._pos)
        if end >= 0:
            line = self._block[self._pos:end]
            self._pos = end + 1
            return line
        # A line across blocks: its pieces are gathered, never the blocks.
        parts = [self._block[self._pos:]]
        length = len(parts[0])
        while True:
            block = self._read() if not self._eof else b""
            if not block:
                self._block, self._pos = b"".join(parts), 0
                return None
            end = block.find(b"\n")
            if end >= 0:
                parts.append(block[:end])
                self._block, self._pos = block, end + 1
                return b"".join(parts)
            parts.append(block)
            length += len(block)
            if length > _DUMP_LINE_MAX:
                self._block, self._pos = b"", 0
                raise self._malformed("a line longer than any the tool writes",
                                      b"".join(parts)[:200])

    def _bytes(self, n: int) -> Optional[bytes]:
        """The next `n` bytes, or None when the output ends first."""
        end = self._pos + n
        if end <= len(self._block):
            data = self._block[self._pos:end]
            self._pos = end
            return data
        # The rest of the chunk is read on its own, so that the next block
        # starts at the line after it.
        parts = [self._block[self._pos:]]
        missing = n - len(parts[0])
        self._block, self._pos = b"", 0
        while missing > 0:
            piece = self._read(missing) if not self._eof else b""
            if not piece:
                return None
            parts.append(piece)
            missing -= len(piece)
        return b"".join(parts)

    def _malformed(self, what: str, line: bytes) -> QuorvaneError:
        """The error for output that breaks the framing. Output that merely
        stops short is the tool's failure when its status says one."""
        if self._eof:
            status, stderr = self._wait()
            if status not in (0, 9):
                return _status_error("dump", status, stderr, self.argv)
        self.close()
        return MalformedOutputError(f"dump output: {what}: {line[:200]!r}",
                                    self.status, self.argv, line)

    def _wait(self) -> Tuple[int, bytes]:
        try:
            status = self._proc.wait(max(self._deadline - time.monotonic(), 0))
        except subprocess.TimeoutExpired:
            raise _timed_out(self._proc, self.argv, self.timeout) from None
        self.status = status
        self._stderr.seek(0)
        return status, self._stderr.read()

    # -- the framing --

    def _data_chunk(self, entry: DumpedEntry) -> Optional[bytes]:
        """The next chunk of `entry`'s data (the open section), or None at its
        closing line, which sets entry.error when it is "!"."""
        if entry is not self._current:
            raise ValueError("the dump has moved past this entry's data")
        line = self._line()
        if line is None:
            raise self._malformed(f"output ends inside the data of {entry.name!r}", b"")
        if line == b"0":
            self._current = None
            entry._done = True
            if entry.size >= 0 and entry._received != entry.size:
                raise self._malformed(f"{entry._received} bytes of data for an entry of "
                                      f"{entry.size}", line)
            return None
        if line.startswith(b"!"):
            self._current = None
            entry._done = True
            message = line[1:].decode("utf-8", "backslashreplace")
            error_class = EncryptedEntryError if message == ENCRYPTED_ENTRY else EntryDataError
            entry.error = error_class(_READ_FAILED + message, None, self.argv, entry.entry)
            self.failed.append(entry)
            return None
        if not _CHUNK_LENGTH.fullmatch(line) or int(line) > _DUMP_CHUNK_MAX:
            raise self._malformed("not a chunk length or closing line", line)
        data = self._bytes(int(line))
        if data is None:
            raise self._malformed(f"output ends inside a chunk of {entry.name!r}", line)
        entry._received += len(data)
        if 0 <= entry.size < entry._received:
            raise self._malformed(f"more data than the {entry.size} bytes declared", line)
        return data

    def _skip(self, entry: DumpedEntry) -> None:
        """Reads the rest of the open section of `entry`, discarding it."""
        while self._data_chunk(entry) is not None:
            entry._skipped = True
        if entry._pending:
            entry._pending.clear()
            entry._skipped = True

    def _entries(self) -> Iterator[DumpedEntry]:
        finished = False
        try:
            while True:
                if self._current is not None:
                    self._skip(self._current)
                line = self._line()
                if line is None:
                    if self._pos < len(self._block):
                        raise self._malformed("output ends inside a listing line",
                                              self._block[self._pos:])
                    break
                parsed = parse_listing_line(line)
                if parsed is None:
                    raise self._malformed("not a listing line", line)
                entry = DumpedEntry(self, parsed)
                if entry.type == "F":
                    self._current = entry
                yield entry
            status, stderr = self._wait()
            finished = True
            if status not in (0, 9):
                raise _status_error("dump", status, stderr, self.argv)
            if (status == 9) != bool(self.failed):
                raise MalformedOutputError(
                    f"status {status} after {len(self.failed)} entries whose data failed",
                    status, self.argv, b"")
        finally:
            if not finished:
                self.close()


def dump_entries(path: StrPath, *, binary: Optional[StrPath] = None,
                 timeout: float = DEFAULT_TIMEOUT,
                 read_limit: Optional[int] = DEFAULT_READ_LIMIT) -> Dump:
    """Starts `quorvane dump` on the archive at `path` and returns the Dump
    to iterate over: every entry in archive order, each with its data as it
    comes (see Dump and DumpedEntry). One run reads every entry, where
    list_entries and one read_entry per entry would start the tool and walk
    the archive once per entry. Raises ProgramNotFoundError when the program
    cannot be started."""
    return Dump(_command(binary, "dump", path), timeout, read_limit)
