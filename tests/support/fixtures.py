"""Builds the test archives: ZIP through Python's writer, and hand-built ZIP
bytes where a writer cannot express the case."""
import struct
import zipfile
import zlib
from typing import Callable, List, NamedTuple, Optional, Tuple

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
    central_name: Optional[bytes] = None   # another name in the central directory
    central_extra: Optional[bytes] = None  # another extra field there
    zip64: bool = False                   # both sizes in a Zip64 extra field, in both headers


def unicode_path_extra(unicode_name: bytes, main_name: bytes, crc: Optional[int] = None) -> bytes:
    """The Info-ZIP Unicode path extra field (0x7075)."""
    if crc is None:
        crc = zlib.crc32(main_name)
    body = struct.pack("<BI", 1, crc) + unicode_name
    return struct.pack("<HH", 0x7075, len(body)) + body


def local_header(name: bytes, flags: int, method: int, crc: int, compressed: int, size: int,
                 extra: bytes = b"") -> bytes:
    """A local file header (version 20, a fixed time) with its name and extra field."""
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, method, 0, 0x21,
                       crc, compressed, size, len(name), len(extra)) + name + extra


def compress(method: int, data: bytes) -> bytes:
    """`data` as entries of `method` hold it (deflate without a zlib wrapper)."""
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


class ZipParts(NamedTuple):
    local: bytes      # the local headers with their data
    central: bytes    # the central directory records
    records: int      # how many records `central` holds


def zip_parts(members: List[ZipMember], central_copies: int = 1) -> ZipParts:
    """The local headers and data, and the central directory records that
    point at them (each repeated `central_copies` times)."""
    out = bytearray()
    central = bytearray()
    records = 0
    for m in members:
        payload = compress(m.method, m.data)
        if m.flags & FLAG_ENCRYPTED:
            payload = bytes(12) + payload  # an encryption header nobody can open
        crc = zlib.crc32(m.data) if m.crc is None else m.crc
        size = len(m.data) if m.declared_size is None else m.declared_size
        offset = len(out)
        extra, central_extra = m.extra, m.extra if m.central_extra is None else m.central_extra
        compressed = len(payload)
        if m.zip64:
            zip64_extra = struct.pack("<HHQQ", 0x0001, 16, size, compressed)
            extra, central_extra = zip64_extra + extra, zip64_extra + central_extra
            size = compressed = 0xFFFFFFFF
        out += local_header(m.name, m.flags, m.method, crc, compressed, size, extra) + payload
        made_by = (UNIX << 8 | 20) if m.mode is not None else 20
        external = (m.mode << 16) if m.mode is not None else 0
        central_name = m.name if m.central_name is None else m.central_name
        record = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, made_by, 20, m.flags, m.method,
                             0, 0x21, crc, compressed, size, len(central_name),
                             len(central_extra), 0, 0, 0, external, offset)
        record += central_name + central_extra
        for _ in range(central_copies):
            central += record
            records += 1
    return ZipParts(bytes(out), bytes(central), records)


def end_record(records: int, cd_size: int, cd_offset: int, comment: bytes = b"", disk: int = 0) -> bytes:
    """The (classic) end of central directory record and its comment; with
    `disk`, of a volume other than the first."""
    return struct.pack("<IHHHHIIH", 0x06054B50, disk, disk, records, records, cd_size, cd_offset,
                       len(comment)) + comment


def build_zip(members: List[ZipMember], central_directory: bool = True,
              central_copies: int = 1) -> bytes:
    """Local headers and data, then (unless left out) the central directory
    and its end record. With central_copies > 1 every central record is
    repeated, all pointing at the same local entry."""
    parts = zip_parts(members, central_copies)
    if not central_directory:
        return parts.local
    return (parts.local + parts.central
            + end_record(parts.records, len(parts.central), len(parts.local)))


ZIP64_END_RECORD_SIZE = 56


def build_zip64(members: List[ZipMember], before: bytes = b"", drop: int = 0,
                between: bytes = b"", record_size_field: int = ZIP64_END_RECORD_SIZE - 12,
                locator_disks: int = 1,
                classic: Optional[Callable[[int, int, int], Tuple[int, int, int]]] = None) -> bytes:
    """An archive closed by Zip64 end records: the Zip64 end of central
    directory record, its locator and a classic end record. Every offset is
    recorded as if the archive started the file; then `before` is put in
    front of it, or its first `drop` bytes are taken away. `between` stands
    between the central directory and the Zip64 record;
    `record_size_field` is what that record says its size is (less 12);
    `locator_disks` is the locator's count of volumes (some writers put 0).
    The classic end record defers to the Zip64 one (all its fields at their
    maximum), or holds `classic`: a function of (count, size, offset) that
    gives its own three fields."""
    parts = zip_parts(members)
    cd_offset, cd_size = len(parts.local), len(parts.central)
    record_at = cd_offset + cd_size + len(between)
    record = struct.pack("<IQHHIIQQQQ", 0x06064B50, record_size_field, 45, 45, 0, 0,
                         parts.records, parts.records, cd_size, cd_offset)
    assert len(record) == ZIP64_END_RECORD_SIZE
    locator = struct.pack("<IIQI", 0x07064B50, 0, record_at, locator_disks)
    if classic is None:
        end = end_record(0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF)
    else:
        end = end_record(*classic(parts.records, cd_size, cd_offset))
    whole = parts.local + parts.central + between + record + locator + end
    return before + whole[drop:]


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
    local = local_header(name, 0, DEFLATED, crc, len(payload), size)
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, DEFLATED, 0, 0x21, crc,
                          len(payload), size, len(name), 0, 0, 0, 0, 0, 0) + name
    start = len(local) + len(payload)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), start, 0)
    return local + payload + central + end
