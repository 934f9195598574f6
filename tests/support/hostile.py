"""Builds hostile archives: inputs meant to make a reader hang, balloon, read
out of bounds or trip over its own sizes. Each builder returns the bytes;
`hostile_fixtures()` names them all, for the corpus sweep and the fuzz seeds.

The RAR v4 builder writes a real RAR 2.9 LZSS stream (Huffman tables and
all), small enough to hand-craft the one case a RAR writer never makes: a
VM filter whose block is larger than the RAR virtual machine's memory."""
import base64
import struct
import zlib
from typing import Dict, Iterable, List, Tuple

import fixtures
import rar_blocks
from fixtures import DEFLATED, STORED, ZipMember
from rar_blocks import RAR4_METHOD_NORMAL, RAR4_METHOD_STORE

GIB = 1 << 30


def key_of(name: bytes) -> str:
    """The entry key `list` prints for a name."""
    return base64.b64encode(name).decode("ascii")

# ---- ZIP ----------------------------------------------------------------------


def deflate_bomb(zero_bytes: int = 2 * GIB, name: bytes = b"zeros.bin") -> bytes:
    """One deflated entry that inflates to `zero_bytes` zeros (about 1000:1),
    with its true size declared (below 4 GiB: no ZIP64)."""
    assert zero_bytes < 1 << 32
    return fixtures.deflated_zeros_zip(name, zero_bytes)


def overlapping_entries(copies: int = 20000) -> bytes:
    """`copies` central-directory records, all pointing at one local entry."""
    return fixtures.build_zip([ZipMember(b"shared.txt", b"one local entry\n", DEFLATED)],
                              central_copies=copies)


def declared_size_far_larger() -> bytes:
    """A stored and a deflated entry, each declaring 3 GiB and holding 5 bytes."""
    return fixtures.build_zip([
        ZipMember(b"stored.txt", b"small", STORED, declared_size=3 * GIB),
        ZipMember(b"deflated.txt", b"small", DEFLATED, declared_size=3 * GIB),
    ])


def truncated_zip() -> bytes:
    """A good two-entry archive cut in the middle of its second entry's data."""
    whole = fixtures.build_zip([ZipMember(b"first.txt", b"a" * 100),
                                ZipMember(b"second.txt", bytes(range(256)) * 40, DEFLATED)])
    second = whole.index(b"second.txt")
    return whole[:second + 60]


def maximal_entry_count_classic() -> bytes:
    """An end record claiming 65535 entries (the 16-bit most) over one record."""
    one = fixtures.build_zip([ZipMember(b"only.txt", b"x")])
    end = one.rindex(b"PK\x05\x06")
    _, disk, cd_disk, _, _, size, offset, comment = struct.unpack("<IHHHHIIH", one[end:])
    return one[:end] + struct.pack("<IHHHHIIH", 0x06054B50, disk, cd_disk, 0xFFFF, 0xFFFF,
                                   size, offset, comment)


def maximal_entry_count_zip64() -> bytes:
    """A ZIP64 end record claiming 2**64 - 1 entries in a 200-byte file."""
    one = fixtures.build_zip([ZipMember(b"only.txt", b"x")])
    end = one.rindex(b"PK\x05\x06")
    _, _, _, _, _, cd_size, cd_offset, _ = struct.unpack("<IHHHHIIH", one[end:])
    body = one[:end]
    zip64_end_at = len(body)
    huge = 0xFFFFFFFFFFFFFFFF
    zip64_end = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, huge, huge,
                            cd_size, cd_offset)
    locator = struct.pack("<IIQI", 0x07064B50, 0, zip64_end_at, 1)
    end_record = struct.pack("<IHHHHIIH", 0x06054B50, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,
                             0xFFFFFFFF, 0xFFFFFFFF, 0)
    return body + zip64_end + locator + end_record


def many_tiny_entries(count: int = 65535) -> bytes:
    """The most entries a classic ZIP holds, each a one-byte name and no data,
    local headers only (the reader streams them: no central directory)."""
    out = bytearray()
    for i in range(count):
        name = bytes([0x41 + i % 26])
        out += fixtures.local_header(name, 0, STORED, 0, 0, 0)
    return bytes(out)


def name_length_65535() -> bytes:
    """An entry whose name is 65535 bytes long (the 16-bit most)."""
    return fixtures.build_zip([ZipMember(b"n" * 65535, b"long name\n")])


def name_length_zero() -> bytes:
    """An entry with an empty name."""
    return fixtures.build_zip([ZipMember(b"", b"no name\n")])


def name_past_end_of_file() -> bytes:
    """A local header whose name length runs 65000 bytes past the end of the file."""
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, STORED, 0, 0x21,
                       0, 4, 4, 65000, 0) + b"short"


def central_name_past_directory() -> bytes:
    """A central record whose name length runs past the central directory."""
    good = fixtures.build_zip([ZipMember(b"a.txt", b"abc")])
    at = good.index(b"PK\x01\x02")
    patched = bytearray(good)
    struct.pack_into("<H", patched, at + 28, 0xFFF0)
    return bytes(patched)


# ---- RAR v4 -------------------------------------------------------------------


def rar4_archive(name: bytes, packed: bytes, unpacked_size: int, method: int,
                 file_crc: int = 0, name_length: int = -1) -> bytes:
    """Marker, main header and one file header (Unix host, version 2.9)
    around `packed`, closed by an end-of-archive block. A `name_length`
    other than the true one makes the name field lie."""
    return rar_blocks.rar4_archive([rar_blocks.rar4_file(name, packed, unpacked_size, method,
                                                         file_crc, name_length=name_length)])


class BitWriter:
    """Most significant bit first, as RAR's bit reader takes them."""

    def __init__(self):
        self.bits: List[int] = []

    def put(self, value: int, count: int):
        for shift in range(count - 1, -1, -1):
            self.bits.append(value >> shift & 1)

    def put_code(self, code: Tuple[int, int]):
        self.put(*code)

    def bytes(self, padding: int = 8) -> bytes:
        bits = self.bits + [0] * (-len(self.bits) % 8)
        out = bytearray(int("".join(map(str, bits[i:i + 8])), 2)
                        for i in range(0, len(bits), 8))
        return bytes(out) + bytes(padding)


def canonical_codes(lengths: Dict[int, int]) -> Dict[int, Tuple[int, int]]:
    """Symbol -> (code, length), assigned as libarchive's create_code does:
    by length, then by symbol."""
    codes = {}
    code = 0
    for length in range(1, 16):
        for symbol in sorted(s for s, n in lengths.items() if n == length):
            codes[symbol] = (code, length)
            code += 1
        code <<= 1
    return codes


RAR4_MAIN_SIZE, RAR4_OFFSET_SIZE, RAR4_LOW_OFFSET_SIZE, RAR4_LENGTH_SIZE = 299, 60, 17, 28
RAR4_VM_MEMORY_SIZE = 0x40000


def _rar4_tables(bits: BitWriter, main: Dict[int, int], offset: Dict[int, int]):
    """An LZSS block start: no PPMd, fresh tables, the precode, and the
    404 code lengths written through it (runs of zeros as symbol 19)."""
    table = [0] * (RAR4_MAIN_SIZE + RAR4_OFFSET_SIZE + RAR4_LOW_OFFSET_SIZE + RAR4_LENGTH_SIZE)
    for symbol, length in main.items():
        table[symbol] = length
    for symbol, length in offset.items():
        table[RAR4_MAIN_SIZE + symbol] = length
    # Precode: symbol 19 (a long zero run) one bit; the lengths used, two
    # or three bits; complete, as libarchive's table builder insists.
    used = sorted(set(n for n in table if n))
    assert 1 <= len(used) <= 2
    precode_lengths = {19: 1}
    precode_lengths.update({n: 2 for n in used})
    if len(used) == 1:
        precode_lengths[18] = 2   # unused, completes the code
    precode = canonical_codes(precode_lengths)

    bits.put(0, 1)  # LZSS, not PPMd
    bits.put(0, 1)  # do not keep the old table
    for symbol in range(20):
        bits.put(precode_lengths.get(symbol, 0), 4)
    i = 0
    while i < len(table):
        if table[i]:
            bits.put_code(precode[table[i]])
            i += 1
            continue
        run = 0
        while i + run < len(table) and table[i + run] == 0 and run < 138:
            run += 1
        if run < 11:   # short zero runs never occur in the tables built here
            raise ValueError("zero run too short for symbol 19")
        bits.put_code(precode[19])
        bits.put(run - 11, 7)
        i += run


def rar4_vm_filter_overflow(block_length: int = 0x80000) -> bytes:
    """RAR v4, one LZSS-compressed entry: its first symbol starts a VM filter
    over the next `block_length` bytes (within the dictionary, larger than
    the VM's 256 KiB memory); then exactly that many zeros follow. An
    unchecked reader copies the whole block into the VM memory."""
    main = {0: 2, 256: 2, 257: 2, 298: 2}    # literal 0, end, filter, match of 227+ bytes
    offset = {0: 1, 1: 1}                      # distance 1 (symbol 0)
    main_codes, offset_codes = canonical_codes(main), canonical_codes(offset)
    bits = BitWriter()
    _rar4_tables(bits, main, offset)

    # The filter: flags 0x26 = explicit block length, code length val + 7.
    code = BitWriter()
    code.put(0, 2); code.put(0, 4)          # block start: 0 bytes from here
    code.put(3, 2); code.put(block_length, 32)
    code.put(0, 2); code.put(1, 4)          # program of one byte
    code.put(0, 8)                          # ... whose check byte (xor of none) is 0
    code_bytes = code.bytes(padding=0)
    code_bytes += bytes(8 - len(code_bytes))
    bits.put_code(main_codes[257])
    bits.put(0x26, 8)
    bits.put(len(code_bytes) - 7, 8)
    for b in code_bytes:
        bits.put(b, 8)

    # Exactly block_length zeros: matches of 258 at distance 1, then literals.
    matches, literals = divmod(block_length, 258)
    for _ in range(matches):
        bits.put_code(main_codes[298]); bits.put(31, 5)
        bits.put_code(offset_codes[0])
    for _ in range(literals):
        bits.put_code(main_codes[0])
    packed = bits.bytes()
    return rar4_archive(b"filtered.bin", packed, block_length, RAR4_METHOD_NORMAL)


def rar4_stored(name: bytes, data: bytes, name_length: int = -1) -> bytes:
    return rar4_archive(name, data, len(data), RAR4_METHOD_STORE, zlib.crc32(data), name_length)


# ---- RAR5 ---------------------------------------------------------------------


def rar5_stored(name: bytes, data: bytes, name_length: int = -1,
                unpacked_size: int = -1) -> bytes:
    """RAR5, one stored file. A `name_length` or `unpacked_size` other than
    the true one makes that field lie."""
    return rar_blocks.rar5_archive([rar_blocks.rar5_file(name, data, name_length, unpacked_size)])


# ---- the set ------------------------------------------------------------------


def hostile_fixtures(bomb_size: int = 2 * GIB) -> Iterable[Tuple[str, bytes]]:
    """(file name, bytes) for every hostile fixture."""
    yield "deflate-bomb.zip", deflate_bomb(bomb_size)
    yield "overlapping-entries.zip", overlapping_entries()
    yield "declared-size-far-larger.zip", declared_size_far_larger()
    yield "rar4-declared-size-far-larger.rar", rar4_archive(
        b"big.txt", b"small", 3 * GIB, RAR4_METHOD_STORE, zlib.crc32(b"small"))
    yield "rar5-declared-size-far-larger.rar", rar5_stored(b"big.txt", b"small",
                                                           unpacked_size=3 * GIB)
    yield "truncated.zip", truncated_zip()
    yield "maximal-entry-count.zip", maximal_entry_count_classic()
    yield "maximal-entry-count-zip64.zip", maximal_entry_count_zip64()
    yield "many-tiny-entries.zip", many_tiny_entries()
    yield "name-length-65535.zip", name_length_65535()
    yield "name-length-zero.zip", name_length_zero()
    yield "name-past-end-of-file.zip", name_past_end_of_file()
    yield "central-name-past-directory.zip", central_name_past_directory()
    yield "rar4-stored.rar", rar4_stored(b"plain.txt", b"stored in RAR v4\n")
    yield "rar4-vm-filter-overflow.rar", rar4_vm_filter_overflow()
    yield "rar5-stored.rar", rar5_stored(b"plain.txt", b"stored in RAR5\n")
    yield "rar4-name-length-65535.rar", rar4_stored(b"x", b"data", name_length=0xFFFF)
    yield "rar5-name-length-huge.rar", rar5_stored(b"x", b"data", name_length=1 << 40)
    yield "rar5-name-too-long.rar", rar5_stored(b"r" * 5000, b"data")
