"""Builds ZIP files record by record, for the layout tests: each entry's
local header, data and descriptor, and its central record, can be told
apart from what the other readers would make of it."""
import io
import struct
import zipfile
import zlib
from typing import List, NamedTuple, Optional

from fixtures import DEFLATED, FLAG_ENCRYPTED, STORED, compress, end_record, local_header, unicode_path_extra

MSDOS, UNIX = 0, 3
FLAG_DESCRIPTOR = 0x0008
FLAG_UTF8 = 0x0800


class Entry(NamedTuple):
    name: bytes
    data: bytes = b""
    method: int = STORED
    flags: int = 0
    host: int = MSDOS
    external: int = 0                    # external attributes as the central record holds them
    extra: bytes = b""
    # What the local header says otherwise than the central record (None: the same).
    local_name: Optional[bytes] = None
    local_method: Optional[int] = None
    local_flags: Optional[int] = None
    local_sizes: Optional[tuple] = None  # (crc, compressed, uncompressed)
    local_extra: Optional[bytes] = None
    descriptor: Optional[bytes] = None   # after the data, when the descriptor flag is set
    central_compressed: Optional[int] = None
    payload: Optional[bytes] = None      # the stored bytes, when not the data compressed
    local_host: int = 0                  # the high byte of the local header's version needed


def payload_of(e: Entry) -> bytes:
    """The entry's data as stored: an encrypted one behind the 12-byte header
    of traditional encryption (nothing here encrypts)."""
    if e.payload is not None:
        return e.payload
    payload = compress(e.method, e.data)
    return bytes(12) + payload if e.flags & FLAG_ENCRYPTED else payload


def local_part(e: Entry) -> bytes:
    payload = payload_of(e)
    crc, size = zlib.crc32(e.data), len(e.data)
    sizes = e.local_sizes if e.local_sizes is not None else (crc, len(payload), size)
    name = e.name if e.local_name is None else e.local_name
    method = e.method if e.local_method is None else e.local_method
    flags = e.flags if e.local_flags is None else e.local_flags
    header = local_header(name, flags, method, *sizes, e.extra if e.local_extra is None else e.local_extra)
    if e.local_host:
        header = header[:5] + bytes([e.local_host]) + header[6:]
    descriptor = b""
    if (flags | e.flags) & FLAG_DESCRIPTOR:
        descriptor = e.descriptor if e.descriptor is not None else struct.pack(
            "<IIII", 0x08074B50, crc, len(payload), size)
    return header + payload + descriptor


def central_record(e: Entry, offset: int) -> bytes:
    payload = payload_of(e)
    compressed = len(payload) if e.central_compressed is None else e.central_compressed
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, e.host << 8 | 20, 20, e.flags, e.method,
                       0, 0x21, zlib.crc32(e.data), compressed, len(e.data), len(e.name),
                       len(e.extra), 0, 0, 0, e.external, offset) + e.name + e.extra


def build(entries: List[Entry], listed: Optional[List[int]] = None, between: bytes = b"",
          comment: bytes = b"", disk: int = 0, central_copies: int = 1) -> bytes:
    """The entries' local parts, `between` after them, then central records
    for the entries whose indexes are in `listed` (all by default), each
    `central_copies` times, and the end record."""
    out = bytearray()
    offsets = []
    for e in entries:
        offsets.append(len(out))
        out += local_part(e)
    out += between
    central = b"".join(central_record(entries[i], offsets[i]) * central_copies
                       for i in (range(len(entries)) if listed is None else listed))
    count = (len(entries) if listed is None else len(listed)) * central_copies
    return bytes(out) + central + end_record(count, len(central), len(out), comment, disk)


def python_zip(members, *, comment: bytes = b"", force_zip64: bool = False, streamed: bool = False,
               compression: int = zipfile.ZIP_DEFLATED) -> bytes:
    """An archive written by Python's zipfile: `members` (name, data); with
    `streamed`, into a stream it cannot seek (data descriptors)."""
    class Unseekable(io.RawIOBase):
        def __init__(self):
            self.data = bytearray()

        def writable(self):
            return True

        def write(self, b):
            self.data += b
            return len(b)

    target = Unseekable() if streamed else io.BytesIO()
    with zipfile.ZipFile(target, "w", compression=compression) as z:
        for name, data in members:
            info = zipfile.ZipInfo(name, date_time=(2025, 1, 2, 3, 4, 6))
            info.compress_type = compression
            with z.open(info, "w", force_zip64=force_zip64) as out:
                out.write(data)
        z.comment = comment
    return bytes(target.data) if streamed else target.getvalue()


def unicode_path(name: bytes, for_name: bytes, version: int = 1) -> bytes:
    """An Info-ZIP Unicode Path field naming `name`, with `for_name`'s CRC-32."""
    field = bytearray(unicode_path_extra(name, for_name))
    field[4] = version
    return bytes(field)


__all__ = ["Entry", "build", "central_record", "end_record", "local_part", "python_zip",
           "unicode_path", "DEFLATED", "STORED", "MSDOS", "UNIX", "FLAG_DESCRIPTOR", "FLAG_UTF8"]
