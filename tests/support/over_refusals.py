"""Builds the ZIP files the other readers read and the unpatched archive
reader refused, and their near cases that must still fail
(scripts/libarchive-patches/0014-zip-empty-lzma-member.patch and
0015-zip-extra-field-padding.patch).

- LZMA (method 14) as Python's zipfile writes it: a 4-byte header (the
  LZMA SDK version and the size of the properties), the 5 bytes of
  properties, then the raw stream, ended by an end of stream marker
  (general purpose bit 1). An empty member's stream is that marker alone.
- Extra areas padded with 1 to 3 bytes after the last field, or made of
  them alone, in the local header, the central record or both.

The two inputs kept in fuzz/regressions/fuzz_archive/ were written once by

    python3 tests/support/over_refusals.py fuzz/regressions/fuzz_archive

(`zip-lzma-empty-entry.zip` and `zip-extra-area-padding-only.zip`)."""
import io
import pathlib
import struct
import sys
import zipfile
from typing import Dict, Optional

from layout_fixtures import Entry, build

LZMA = 14
FLAG_END_MARKER = 0x0002
TIME_FIELD = 0x5455
DATE = (2025, 1, 2, 3, 4, 6)
# Where a member's stored data starts behind the 30-byte local header.
LOCAL_HEADER_SIZE = 30


def zipfile_lzma(members) -> bytes:
    """An archive Python's zipfile writes with ZIP_LZMA: `members` (name, data)."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_LZMA) as z:
        for name, data in members:
            z.writestr(zipfile.ZipInfo(name, date_time=DATE), data, compress_type=zipfile.ZIP_LZMA)
    return out.getvalue()


def lzma_payload(data: bytes) -> bytes:
    """`data` as zipfile stores it in an LZMA member (header, properties and
    the stream with its end marker)."""
    archive = zipfile_lzma([("x", data)])
    info = zipfile.ZipFile(io.BytesIO(archive)).infolist()[0]
    start = LOCAL_HEADER_SIZE + len(info.filename) + len(info.extra)
    return archive[start:start + info.compress_size]


def lzma_entry(name: bytes, payload: bytes, data: bytes, declared: Optional[bytes] = None) -> Entry:
    """A member of method 14 whose stored bytes are `payload`, with the CRC-32
    and size of `declared` (by default `data`, what the payload decodes to)."""
    said = data if declared is None else declared
    return Entry(name, said, method=LZMA, flags=FLAG_END_MARKER, payload=payload)


def with_byte(payload: bytes, at: int, value: int) -> bytes:
    damaged = bytearray(payload)
    damaged[at] = value
    return bytes(damaged)


TEXT = b"the member after an empty one\n" * 3

# name -> archive: the LZMA members every reader reads (the listing, then
# each member's bytes are zipfile's).
def lzma_readable() -> Dict[str, bytes]:
    return {
        "empty member": zipfile_lzma([("e", b"")]),
        "empty member between two others": zipfile_lzma([("before.txt", TEXT), ("e", b""), ("after.txt", TEXT)]),
        # The near twin the unpatched reader read already: one byte before the marker.
        "one-byte member": zipfile_lzma([("one", b"x")]),
    }


# name -> (archive, the member, the reader's text): LZMA members that must
# still fail.
def lzma_damaged() -> Dict[str, tuple]:
    empty = lzma_payload(b"")
    one = lzma_payload(b"x")
    text = lzma_payload(TEXT)
    return {
        # The end marker's bytes changed: no stream any more.
        "empty member, its end marker damaged": (
            build([lzma_entry(b"e", with_byte(empty, 12, 0x00), b"")]), b"e", b"lzma data error (error 9)"),
        # The marker cut short: the stream ends without it.
        "empty member, its end marker cut": (
            build([lzma_entry(b"e", empty[:12], b"")]), b"e", b"Truncated lzma data"),
        # A stream of one byte in a member that declares none.
        "a byte past the declared size": (
            build([lzma_entry(b"e", one, b"x", declared=b"")]), b"e", b"lzma data runs past the entry's size"),
        # A member with data, damaged inside its stream.
        "member with data, its stream damaged": (
            build([lzma_entry(b"t", with_byte(text, 10, 0x00), TEXT)]), b"t",
            b"lzma data error (error 9)"),
    }


def time_field(mtime: int = 0x5F000000) -> bytes:
    """An extended timestamp field (0x5455) with a modification time."""
    return struct.pack("<HHBI", TIME_FIELD, 5, 1, mtime)


PADDINGS = (b"\x01", b"\xab\xcd", b"abc")
HELLO = b"hello\n"


def padded(name: bytes, local: bytes, central: bytes) -> Entry:
    return Entry(name, HELLO, extra=central, local_extra=local)


# name -> archive: extra areas padded with 1 to 3 bytes, each in the local
# header, the central record and both; every reader reads "hello\n".
def padding_readable() -> Dict[str, bytes]:
    cases = {}
    for pad in PADDINGS:
        for base, what in ((b"", "alone"), (time_field(), "after a time field")):
            cases[f"{len(pad)} bytes {what}, both headers"] = build([padded(b"a.txt", base + pad, base + pad)])
            cases[f"{len(pad)} bytes {what}, local header"] = build([padded(b"a.txt", base + pad, base)])
            cases[f"{len(pad)} bytes {what}, central record"] = build([padded(b"a.txt", base, base + pad)])
    # Zero bytes alone, which the unpatched reader took for padding already.
    cases["zeros alone, both headers"] = build([padded(b"a.txt", b"\x00\x00\x00", b"\x00\x00\x00")])
    return cases


# name -> (archive, the reader's text): extra fields whose declared size
# runs past the area, which still fail.
def padding_overrunning() -> Dict[str, tuple]:
    overrun = struct.pack("<HHBI", TIME_FIELD, 9, 1, 0x5F000000)
    return {
        "a time field 4 bytes longer than the area, both headers": (
            build([padded(b"a.txt", overrun, overrun)]), b"Extra data overflow: Need 9 bytes but only found 5 bytes"),
        "a field header and 3 bytes of a 4-byte field, central record": (
            build([padded(b"a.txt", b"", time_field() + struct.pack("<HH", 0xCAFE, 4) + b"abc")]),
            b"Extra data overflow: Need 4 bytes but only found 3 bytes"),
    }


# The inputs kept for the fuzzer.
def regressions() -> Dict[str, bytes]:
    return {
        "zip-lzma-empty-entry.zip": lzma_readable()["empty member"],
        "zip-extra-area-padding-only.zip": padding_readable()["3 bytes alone, both headers"],
    }


def main() -> int:
    if len(sys.argv) != 2:
        print("usage: over_refusals.py DIRECTORY", file=sys.stderr)
        return 2
    directory = pathlib.Path(sys.argv[1])
    for name, data in regressions().items():
        (directory / name).write_bytes(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
