"""RAR v4 and RAR5 at the level of blocks: writers for archives of stored
entries (with correct header CRCs, optionally marked as encrypted or without
their end of archive block), and a walker that finds where the blocks of an
existing archive begin and end (the places where a cut file can end at a
block boundary)."""
import struct
import zlib
from typing import Iterable, List, NamedTuple, Optional, Sequence

# ---- RAR v4 -------------------------------------------------------------------

RAR4_SIGNATURE = b"Rar!\x1a\x07\x00"
RAR4_MAIN_HEAD, RAR4_FILE_HEAD, RAR4_END_HEAD = 0x73, 0x74, 0x7B
RAR4_METHOD_STORE = 0x30
RAR4_METHOD_NORMAL = 0x33
RAR4_FLAG_ENCRYPTED = 0x0004      # the file's data is encrypted
RAR4_FLAG_LARGE = 0x0100          # the sizes have high 32 bits
RAR4_FLAG_LONG_BLOCK = 0x8000     # a data area follows the header


class RarEntry(NamedTuple):
    name: bytes
    data: bytes = b""
    # RAR v4: the header's encryption flag; RAR5: an encryption record.
    # The data is written as it is: these writers encrypt nothing.
    encrypted: bool = False


def rar4_block(head_type: int, flags: int, body: bytes) -> bytes:
    header = struct.pack("<BHH", head_type, flags, 7 + len(body)) + body
    return struct.pack("<H", zlib.crc32(header) & 0xFFFF) + header


RAR4_HOST_WIN32, RAR4_HOST_UNIX = 2, 3
RAR4_FLAG_DIRECTORY = 0x00E0      # the dictionary bits all set
RAR4_FLAG_UNICODE = 0x0200        # the name field holds a Unicode form after a NUL
RAR4_COMMENT_HEAD, RAR4_OLD_SUBBLOCK_HEAD, RAR4_RECOVERY_HEAD = 0x75, 0x77, 0x78
# A valid MS-DOS time (2020-01-01 00:00), which unar wants to read.
RAR4_TIME = (40 << 25) | (1 << 21) | (1 << 16)


def rar4_file(name: bytes, packed: bytes, unpacked_size: int, method: int,
              file_crc: int = 0, flags: int = 0, name_length: int = -1,
              host: int = RAR4_HOST_UNIX, attributes: int = 0o100644) -> bytes:
    """A file header (version 2.9, Unix host and a regular file's mode
    unless told) and its data area. A `name_length` other than the true
    one makes the name field lie."""
    if name_length < 0:
        name_length = len(name)
    body = struct.pack("<IIBIIBBHI", len(packed), unpacked_size, host, file_crc,
                       RAR4_TIME, 29, method, name_length, attributes) + name
    return rar4_block(RAR4_FILE_HEAD, RAR4_FLAG_LONG_BLOCK | flags, body) + packed


def rar4_unicode_name(ascii_name: bytes, text: str) -> bytes:
    """A name field in RAR v4's Unicode form (with RAR4_FLAG_UNICODE): a
    name for readers without Unicode, a NUL, then `text` encoded as RAR
    encodes it: a high byte, then for every four characters a byte of four
    two-bit codes and their bytes; each code here is 2, a character given
    as its UTF-16 low byte and high byte. (A Unicode name without the NUL
    is UTF-8.) Lone surrogates in `text` are written as they are."""
    units = text.encode("utf-16-le", "surrogatepass")
    chars = [units[i:i + 2] for i in range(0, len(units), 2)]
    out = bytearray(ascii_name + b"\x00\x00")
    for at in range(0, len(chars), 4):
        group = chars[at:at + 4]
        out.append(sum(2 << (6 - 2 * i) for i in range(len(group))))
        for char in group:
            out += char
    return bytes(out)


def rar4_entry(name: bytes, data: bytes = b"", flags: int = 0, host: int = RAR4_HOST_UNIX,
               attributes: int = 0o100644) -> bytes:
    """A stored file block with its CRC-32."""
    return rar4_file(name, data, len(data), RAR4_METHOD_STORE, zlib.crc32(data), flags,
                     host=host, attributes=attributes)


def rar4_unicode_field(text: str, plain: bytes = b"") -> bytes:
    """A name field with the Unicode flag's form: the plain name, a NUL, a
    high byte of 0, then every UTF-16 unit as two bytes (code 2), four to a
    flag byte."""
    units = text.encode("utf-16-le")
    units = [units[i:i + 2] for i in range(0, len(units), 2)]
    encoded = bytearray([0])
    for i in range(0, len(units), 4):
        group = units[i:i + 4]
        encoded.append(0xAA)
        for unit in group:
            encoded += unit
    return (plain or text.encode("ascii", "replace")) + b"\x00" + bytes(encoded)


def rar4_long_block(head_type: int, flags: int, fields: bytes, data: bytes) -> bytes:
    """A block with the long-block flag: `fields` after the data size,
    then `data`, plus four bytes that make the CRC of the header and data
    (which the archive reader checks) the CRC of the header alone (which
    the RAR tools check)."""
    data_size = len(data) + 4
    header = struct.pack("<BHH", head_type, flags | RAR4_FLAG_LONG_BLOCK, 11 + len(fields)) \
        + struct.pack("<I", data_size) + fields
    want = zlib.crc32(header) & 0xFFFF
    start = zlib.crc32(data, zlib.crc32(header))
    for pad in range(1 << 24):
        tail = struct.pack("<I", pad)
        if zlib.crc32(tail, start) & 0xFFFF == want:
            return struct.pack("<H", want) + header + data + tail
    raise ValueError("no four bytes give the CRC")


def rar4_archive(files: Iterable[bytes], end_block: bool = True) -> bytes:
    """Marker, main header, the given file blocks and (unless left out, as
    old writers did) the end of archive block."""
    out = RAR4_SIGNATURE + rar4_block(RAR4_MAIN_HEAD, 0, bytes(6)) + b"".join(files)
    return out + rar4_block(RAR4_END_HEAD, 0x4000, b"") if end_block else out


def rar4_stored(entries: Sequence[RarEntry], end_block: bool = True) -> bytes:
    return rar4_archive([rar4_file(e.name, e.data, len(e.data), RAR4_METHOD_STORE,
                                   zlib.crc32(e.data),
                                   RAR4_FLAG_ENCRYPTED if e.encrypted else 0)
                         for e in entries], end_block)

# ---- RAR5 ---------------------------------------------------------------------


RAR5_SIGNATURE = b"Rar!\x1a\x07\x01\x00"
RAR5_MAIN_HEAD, RAR5_FILE_HEAD, RAR5_END_HEAD = 1, 2, 5
RAR5_HAS_EXTRA, RAR5_HAS_DATA = 0x0001, 0x0002
RAR5_FILE_HAS_CRC = 0x0004
RAR5_HOST_UNIX = 1
RAR5_EXTRA_ENCRYPTION = 0x01


def vint(value: int) -> bytes:
    """RAR5's variable-length integer: 7 bits a byte, low bits first."""
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def rar5_block(body: bytes) -> bytes:
    header = vint(len(body)) + body
    return struct.pack("<I", zlib.crc32(header)) + header


def rar5_encryption_record() -> bytes:
    """A file's encryption record: AES-256, version 0, no password check
    value, a KDF count of 15, and a salt and IV of zeros."""
    body = vint(RAR5_EXTRA_ENCRYPTION) + vint(0) + vint(0) + bytes([15]) + bytes(16) + bytes(16)
    return vint(len(body)) + body


RAR5_EXTRA_REDIRECTION = 0x05
RAR5_REDIRECT_FILE_COPY = 5


def rar5_redirection_record(kind: int, target: bytes) -> bytes:
    """A file's redirection record: a link, or (RAR5_REDIRECT_FILE_COPY) a
    copy of the data of the file named `target`."""
    body = vint(RAR5_EXTRA_REDIRECTION) + vint(kind) + vint(0) + vint(len(target)) + target
    return vint(len(body)) + body


RAR5_HOST_WINDOWS = 0
RAR5_FILE_DIRECTORY = 0x0001


def rar5_file(name: bytes, data: bytes, name_length: int = -1, unpacked_size: int = -1,
              extra: bytes = b"", crc: Optional[int] = None, file_flags: int = 0,
              attributes: int = 0o100644, host: int = 1) -> bytes:
    """A stored file's header and data (Unix host and a regular file's
    mode unless told). A `name_length` or `unpacked_size` other than the
    true one makes that field lie; `crc` None is the data's
    CRC-32, -1 leaves the CRC out."""
    if name_length < 0:
        name_length = len(name)
    if unpacked_size < 0:
        unpacked_size = len(data)
    if crc is None:
        crc = zlib.crc32(data)
    flags = RAR5_HAS_DATA | (RAR5_HAS_EXTRA if extra else 0)
    body = vint(RAR5_FILE_HEAD) + vint(flags)
    if extra:
        body += vint(len(extra))
    body += (vint(len(data)) + vint(file_flags | (RAR5_FILE_HAS_CRC if crc >= 0 else 0))
             + vint(unpacked_size) + vint(attributes)
             + (struct.pack("<I", crc) if crc >= 0 else b"")
             + vint(0) + vint(host)                  # method store
             + vint(name_length) + name + extra)
    return rar5_block(body) + data


def rar5_archive(files: Iterable[bytes], end_block: bool = True) -> bytes:
    out = (RAR5_SIGNATURE + rar5_block(vint(RAR5_MAIN_HEAD) + vint(0) + vint(0))
           + b"".join(files))
    return out + rar5_block(vint(RAR5_END_HEAD) + vint(0) + vint(0)) if end_block else out


def rar5_stored(entries: Sequence[RarEntry], end_block: bool = True) -> bytes:
    """Encrypted entries carry an encryption record and no CRC (a CRC would
    be of the plain data, which these writers do not have)."""
    return rar5_archive([rar5_file(e.name, e.data,
                                   extra=rar5_encryption_record() if e.encrypted else b"",
                                   crc=-1 if e.encrypted else None)
                         for e in entries], end_block)

RAR5_SERVICE_HEAD = 3
RAR5_MAIN_LOCATOR = 0x01
RAR5_LOCATOR_QUICK_OPEN = 0x0001


def vint_padded(value: int, width: int) -> bytes:
    """`value` as a vint of exactly `width` bytes (leading bytes of 0x80,
    zero with the continuation bit, as RAR writes a field it fills in
    later)."""
    out = vint(value)
    if len(out) > width:
        raise ValueError("%d does not fit in %d bytes" % (value, width))
    if len(out) == width:
        return out
    return out[:-1] + bytes([out[-1] | 0x80]) + b"\x80" * (width - len(out) - 1) + b"\x00"


def rar5_main_with_locator(quick_open_offset: int) -> bytes:
    """A main header whose locator record gives the quick open block's
    distance from the main header's start (0: none), in 4 bytes."""
    record = vint(RAR5_MAIN_LOCATOR) + vint(RAR5_LOCATOR_QUICK_OPEN) + vint_padded(quick_open_offset, 4)
    extra = vint(len(record)) + record
    return rar5_block(vint(RAR5_MAIN_HEAD) + vint(RAR5_HAS_EXTRA) + vint(len(extra)) + vint(0) + extra)


def rar5_quick_open_record(distance: int, header: bytes) -> bytes:
    """One record of a quick open block's data: a copy of the header that
    lies `distance` bytes before the quick open block."""
    body = vint(0) + vint(distance) + vint(len(header)) + header
    rest = vint(len(body)) + body
    return struct.pack("<I", zlib.crc32(rest)) + rest


def rar5_service(name: bytes, data: bytes) -> bytes:
    """A stored service header (as RAR writes QO: no attributes, no CRC,
    host Unix) and its data."""
    body = (vint(RAR5_SERVICE_HEAD) + vint(RAR5_HAS_DATA) + vint(len(data)) + vint(0) + vint(len(data))
            + vint(0) + vint(0) + vint(RAR5_HOST_UNIX) + vint(len(name)) + name)
    return rar5_block(body) + data


def rar5_header_length(block: bytes) -> int:
    """The length of a block's header, CRC-32 and size included (its data
    area follows)."""
    size, at = _read_vint(block, 4)
    return at + size


def rar5_quick_open_archive(files: Sequence[bytes], copies: Optional[Sequence[bytes]] = None,
                            places: Optional[Sequence[int]] = None) -> bytes:
    """A RAR5 archive of `files` (blocks as rar5_file makes them) with a
    quick open block after them, as RAR writes it: the locator in the main
    header, then a record for each file header. `copies` replaces the
    headers the records hold, `places` the index of the file whose header
    each record names (default: each its own)."""
    main_length = len(rar5_main_with_locator(0))
    starts, at = [], len(RAR5_SIGNATURE) + main_length
    for block in files:
        starts.append(at)
        at += len(block)
    qo_at = at
    headers = [block[:rar5_header_length(block)] for block in files]
    copies = headers if copies is None else copies
    places = list(range(len(files))) if places is None else places
    data = b"".join(rar5_quick_open_record(qo_at - starts[place], copy) for place, copy in zip(places, copies))
    main = rar5_main_with_locator(qo_at - len(RAR5_SIGNATURE))
    return (RAR5_SIGNATURE + main + b"".join(files) + rar5_service(b"QO", data)
            + rar5_block(vint(RAR5_END_HEAD) + vint(0) + vint(0)))


def rar5_rename_in_quick_open(data: bytes, old: bytes, new: bytes) -> bytes:
    """`data`, a RAR5 archive with a quick open block, with `old` (a name)
    made `new` (of the same length) in the block's copies of the headers,
    their CRC-32s and the records' made again: the headers themselves stay."""
    if len(old) != len(new):
        raise ValueError("the names must be of one length")
    name = data.index(b"\x02QO")
    start = data.rindex(RAR5_SIGNATURE, 0, name)
    at = start + len(RAR5_SIGNATURE)
    while True:
        size, body = _read_vint(data, at + 4)
        if body <= name < body + size:
            break
        head_type, rest = _read_vint(data, body)
        flags, rest = _read_vint(data, rest)
        data_size = 0
        if flags & RAR5_HAS_EXTRA:
            _, rest = _read_vint(data, rest)
        if flags & RAR5_HAS_DATA:
            data_size, rest = _read_vint(data, rest)
        at = body + size + data_size
    head_type, rest = _read_vint(data, body)
    flags, rest = _read_vint(data, rest)
    if flags & RAR5_HAS_EXTRA:
        _, rest = _read_vint(data, rest)
    data_size, rest = _read_vint(data, rest)
    records, end = body + size, body + size + data_size
    out = bytearray()
    at = records
    while at < end:
        length, fields = _read_vint(data, at + 4)
        record = data[fields:fields + length]
        flags, r = _read_vint(record, 0)
        distance, r = _read_vint(record, r)
        header_size, r = _read_vint(record, r)
        header = record[r:r + header_size]
        if old in header:
            inner = header[4:].replace(old, new, 1)
            header = struct.pack("<I", zlib.crc32(inner)) + inner
        rest = data[at + 4:fields] + record[:r] + header + record[r + header_size:]
        out += struct.pack("<I", zlib.crc32(rest)) + rest
        at = fields + length
    return data[:records] + bytes(out) + data[end:]


# ---- the walker -----------------------------------------------------------------


class Block(NamedTuple):
    start: int       # offset of the block's first byte
    end: int         # offset just past its header and data area
    head_type: int


def _read_vint(data: bytes, at: int):
    value, shift = 0, 0
    while at < len(data) and shift < 70:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, at
    raise ValueError("variable-length integer runs past the end")


def rar_blocks(data: bytes) -> List[Block]:
    """The blocks of a whole RAR v4 or RAR5 archive, from the first block
    after the signature (wherever that stands, as in a self-extracting
    file) up to the end of archive block or the end of the file. Raises
    ValueError where the layout does not add up."""
    v5, v4 = data.find(RAR5_SIGNATURE), data.find(RAR4_SIGNATURE)
    if v5 < 0 and v4 < 0:
        raise ValueError("no RAR signature")
    blocks: List[Block] = []
    if v5 >= 0 and (v4 < 0 or v5 < v4):
        at = v5 + len(RAR5_SIGNATURE)
        while at < len(data):
            size, body = _read_vint(data, at + 4)
            head_type, rest = _read_vint(data, body)
            flags, rest = _read_vint(data, rest)
            data_size = 0
            if flags & RAR5_HAS_EXTRA:
                _, rest = _read_vint(data, rest)
            if flags & RAR5_HAS_DATA:
                data_size, rest = _read_vint(data, rest)
            end = body + size + data_size
            if size == 0 or end > len(data):
                raise ValueError("block at %d runs past the end" % at)
            blocks.append(Block(at, end, head_type))
            if head_type == RAR5_END_HEAD:
                break
            at = end
        return blocks
    at = v4 + len(RAR4_SIGNATURE)
    while at + 7 <= len(data):
        head_type, flags, size = struct.unpack_from("<BHH", data, at + 2)
        data_size = 0
        if head_type == RAR4_FILE_HEAD or flags & RAR4_FLAG_LONG_BLOCK:
            data_size = struct.unpack_from("<I", data, at + 7)[0]
        if head_type == RAR4_FILE_HEAD and flags & RAR4_FLAG_LARGE:
            data_size |= struct.unpack_from("<I", data, at + 32)[0] << 32
        end = at + size + data_size
        if size < 7 or end > len(data):
            raise ValueError("block at %d runs past the end" % at)
        blocks.append(Block(at, end, head_type))
        if head_type == RAR4_END_HEAD:
            break
        at = end
    return blocks


def is_rar4(data: bytes) -> bool:
    v5, v4 = data.find(RAR5_SIGNATURE), data.find(RAR4_SIGNATURE)
    return v4 >= 0 and (v5 < 0 or v4 < v5)
