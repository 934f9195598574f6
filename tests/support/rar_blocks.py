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


def rar4_file(name: bytes, packed: bytes, unpacked_size: int, method: int,
              file_crc: int = 0, flags: int = 0, name_length: int = -1) -> bytes:
    """A file header (Unix host, version 2.9) and its data area. A
    `name_length` other than the true one makes the name field lie."""
    if name_length < 0:
        name_length = len(name)
    body = struct.pack("<IIBIIBBHI", len(packed), unpacked_size, 3, file_crc,
                       0x21, 29, method, name_length, 0o100644) + name
    return rar4_block(RAR4_FILE_HEAD, RAR4_FLAG_LONG_BLOCK | flags, body) + packed


RAR4_FLAG_UNICODE = 0x0200       # the name is Unicode (below)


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


def rar5_file(name: bytes, data: bytes, name_length: int = -1, unpacked_size: int = -1,
              extra: bytes = b"", crc: Optional[int] = None) -> bytes:
    """A stored file's header and data. A `name_length` or `unpacked_size`
    other than the true one makes that field lie; `crc` None is the data's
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
    body += (vint(len(data)) + vint(RAR5_FILE_HAS_CRC if crc >= 0 else 0)
             + vint(unpacked_size) + vint(0o100644)
             + (struct.pack("<I", crc) if crc >= 0 else b"")
             + vint(0) + vint(RAR5_HOST_UNIX)        # method store, host Unix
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
