"""Builds the test archives: ZIP through Python's writer, and hand-built ZIP
bytes where a writer cannot express the case."""
import struct
import zipfile
import zlib
from typing import List, NamedTuple, Optional

import lzma
import shutil
import subprocess

STORED, DEFLATED, BZIP2, ZSTD, XZ = 0, 8, 12, 93, 95
FLAG_ENCRYPTED = 0x0001
FLAG_UTF8 = 0x0800
UNIX = 3


class ZipMember(NamedTuple):
    name: bytes
    data: bytes = b""
    method: int = STORED
    flags: int = 0
    mode: Optional[int] = None          # Unix st_mode for the external attributes
    extra: bytes = b""
    declared_size: Optional[int] = None  # lie about the uncompressed size
    crc: Optional[int] = None            # lie about the CRC-32


def unicode_path_extra(unicode_name: bytes, main_name: bytes, crc: Optional[int] = None) -> bytes:
    """The Info-ZIP Unicode path extra field (0x7075)."""
    if crc is None:
        crc = zlib.crc32(main_name)
    body = struct.pack("<BI", 1, crc) + unicode_name
    return struct.pack("<HH", 0x7075, len(body)) + body


def _compress(method: int, data: bytes) -> bytes:
    if method == STORED:
        return data
    if method == DEFLATED:
        c = zlib.compressobj(9, zlib.DEFLATED, -15)
        return c.compress(data) + c.flush()
    if method == BZIP2:
        import bz2
        return bz2.compress(data)
    if method == XZ:
        return lzma.compress(data, format=lzma.FORMAT_XZ)
    if method == ZSTD:
        return subprocess.run(["zstd", "-q", "-c"], input=data, stdout=subprocess.PIPE,
                              check=True).stdout
    raise ValueError(method)


def have_zstd() -> bool:
    return shutil.which("zstd") is not None


def build_zip(members: List[ZipMember], central_directory: bool = True,
              central_copies: int = 1) -> bytes:
    """Local headers and data, then (unless left out) the central directory
    and its end record. With central_copies > 1 every central record is
    repeated, all pointing at the same local entry."""
    out = bytearray()
    central = bytearray()
    records = 0
    for m in members:
        payload = _compress(m.method, m.data)
        if m.flags & FLAG_ENCRYPTED:
            payload = bytes(12) + payload  # an encryption header nobody can open
        crc = zlib.crc32(m.data) if m.crc is None else m.crc
        size = len(m.data) if m.declared_size is None else m.declared_size
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, m.flags, m.method, 0, 0x21,
                           crc, len(payload), size, len(m.name), len(m.extra))
        out += m.name + m.extra + payload
        made_by = (UNIX << 8 | 20) if m.mode is not None else 20
        external = (m.mode << 16) if m.mode is not None else 0
        record = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, made_by, 20, m.flags, m.method,
                             0, 0x21, crc, len(payload), size, len(m.name), len(m.extra), 0, 0, 0,
                             external, offset)
        record += m.name + m.extra
        for _ in range(central_copies):
            central += record
            records += 1
    if central_directory:
        start = len(out)
        out += central
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, records, records,
                           len(central), start, 0)
    return bytes(out)


def empty_zip() -> bytes:
    return build_zip([])


def write_zip(path, entries, compression=zipfile.ZIP_DEFLATED):
    """entries: (name, data) pairs, or ZipInfo/data pairs; through Python's writer."""
    with zipfile.ZipFile(path, "w", compression=compression) as archive:
        for name, data in entries:
            archive.writestr(name, data)


def deflated_zeros_zip(name: bytes, size: int) -> bytes:
    """One deflated entry of `size` zero bytes, built in pieces so that the
    whole entry never sits in memory."""
    piece = bytes(1 << 20)
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    chunks = []
    crc = 0
    left = size
    while left > 0:
        n = min(left, len(piece))
        crc = zlib.crc32(piece[:n], crc)
        chunks.append(compressor.compress(piece[:n]))
        left -= n
    chunks.append(compressor.flush())
    payload = b"".join(chunks)
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, DEFLATED, 0, 0x21, crc,
                        len(payload), size, len(name), 0) + name
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, DEFLATED, 0, 0x21, crc,
                          len(payload), size, len(name), 0, 0, 0, 0, 0, 0) + name
    start = len(local) + len(payload)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), start, 0)
    return local + payload + central + end
