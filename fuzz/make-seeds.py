#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into OUT/<target>/.

fuzz_archive: the test fixture builders' archives (tests/support), the
hostile fixtures at seed size, the demo's sample archive, every ZIP,
RAR and RAR5 sample in libarchive's test directory (LIBARCHIVE_SOURCE_DIR,
or the source tree kept beside the release library) and solid copies of
three of its RAR v4 samples (solid_rar_seeds); fuzz_commands and
fuzz_archive_layout read the same archives.
fuzz_entry_key_*: a few keys and names, well-formed and not.
fuzz_read_window: a few sequences of reads, skips and seeks (the input
format is fuzz_read_window.cpp's).

Usage: fuzz/make-seeds.py OUT [LIBARCHIVE_SOURCE_DIR]"""
import hashlib
import pathlib
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "tests" / "support"))
sys.path.insert(0, str(ROOT / "scripts"))

import fixtures  # noqa: E402
import hostile  # noqa: E402
from fixtures import DEFLATED, STORED, ZipMember  # noqa: E402

MAX_SEED = 1 << 20
ARCHIVE_MAGIC = (b"PK\x03\x04", b"PK\x05\x06", b"PK\x07\x08", b"Rar!\x1a\x07")


def fixture_archives():
    yield "fixture-stored", fixtures.build_zip([ZipMember(b"a.txt", b"abc")])
    yield "fixture-deflated", fixtures.build_zip(
        [ZipMember(b"dir/", b"", mode=0o040755),
         ZipMember(b"dir/b.txt", b"hello " * 50, DEFLATED),
         ZipMember(b"link", b"dir/b.txt", mode=0o120777)])
    yield "fixture-encrypted", fixtures.build_zip(
        [ZipMember(b"secret", b"data", flags=fixtures.FLAG_ENCRYPTED)])
    yield "fixture-unicode-extra", fixtures.build_zip(
        [ZipMember(b"caf\x82", b"x", extra=fixtures.unicode_path_extra("café".encode(), b"caf\x82"))])
    yield "fixture-utf8-flag", fixtures.build_zip(
        [ZipMember("naïve.txt".encode(), b"y", flags=fixtures.FLAG_UTF8)])
    # Decomposed characters and a CESU-8 pair, which the reader hands out as stored.
    yield "fixture-utf8-stored-forms", fixtures.build_zip(
        [ZipMember("e\u0301\u304b\u3099\u1100\u1161".encode(), b"d", flags=fixtures.FLAG_UTF8),
         ZipMember(b"\xed\xa0\xbd\xed\xb8\x80", b"c", flags=fixtures.FLAG_UTF8)])
    yield "fixture-no-central", fixtures.build_zip([ZipMember(b"a", b"b", DEFLATED)],
                                                   central_directory=False)
    yield "fixture-empty", fixtures.empty_zip()
    for method in ("BZIP2", "XZ"):
        if hasattr(fixtures, method):
            yield "fixture-" + method.lower(), fixtures.build_zip(
                [ZipMember(b"c.txt", b"compressed " * 20, getattr(fixtures, method))])


def hostile_seeds():
    yield "hostile-deflate-bomb", hostile.deflate_bomb(4 << 20)
    yield "hostile-overlapping-entries", hostile.overlapping_entries(copies=40)
    yield "hostile-declared-size", hostile.declared_size_far_larger()
    yield "hostile-truncated", hostile.truncated_zip()
    yield "hostile-entry-count", hostile.maximal_entry_count_classic()
    yield "hostile-entry-count-zip64", hostile.maximal_entry_count_zip64()
    yield "hostile-many-tiny-entries", hostile.many_tiny_entries(count=100)
    yield "hostile-name-zero", hostile.name_length_zero()
    yield "hostile-name-past-eof", hostile.name_past_end_of_file()
    yield "hostile-central-name", hostile.central_name_past_directory()
    yield "hostile-rar4-stored", hostile.rar4_stored(b"plain.txt", b"stored in RAR v4\n")
    yield "hostile-rar4-filter", hostile.rar4_vm_filter_overflow(0x40000)
    yield "hostile-rar5-stored", hostile.rar5_stored(b"plain.txt", b"stored in RAR5\n")
    yield "hostile-rar5-name", hostile.rar5_stored(b"x", b"data", name_length=1 << 40)


def demo_sample():
    import importlib.util
    spec = importlib.util.spec_from_file_location("make_sample", ROOT / "scripts" / "make-sample.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    with tempfile.TemporaryDirectory() as d:
        path = pathlib.Path(d) / "sample.zip"
        module.main(str(path))
        yield "demo-sample", path.read_bytes()


def libarchive_archives(source_dir: str):
    import quorvane_test
    test_dir = pathlib.Path(source_dir) / "libarchive" / "test"
    if not test_dir.is_dir():
        print(f"make-seeds.py: no libarchive test directory in {source_dir}", file=sys.stderr)
        return
    for uu in sorted(test_dir.glob("*.uu")):
        try:
            data = quorvane_test.uudecode(uu.read_bytes())
        except (StopIteration, ValueError):
            continue
        if len(data) <= MAX_SEED and any(m in data for m in ARCHIVE_MAGIC):
            yield "libarchive-" + uu.name[:-3], data


# libarchive's RAR v4 samples of several compressed files, made solid: the
# main header's solid flag, and the solid flag on every file after the
# first, each header's CRC made right again. The samples hold no solid RAR
# v4 archive, and RAR v4 compression cannot be written here; the files after
# the first then go on from the decoder state the first left, as in a solid
# archive (their own data was packed afresh, so their CRCs fail), and the
# fuzzer starts from the solid paths: the window kept across files, skipping
# by decoding, and the end of each file's data.
SOLID_SAMPLES = ("test_read_format_rar_compress_normal.rar",   # LZSS
                 "test_read_format_rar_compress_best.rar",     # PPMd
                 "test_read_format_rar_encryption_data.rar")   # encrypted data
RAR4_MAIN_HEAD, RAR4_MAIN_SOLID, RAR4_FILE_SOLID = 0x73, 0x0008, 0x0010


def rar4_with_flags(data: bytes, start: int, bits: int) -> bytes:
    """The block at `start` with `bits` added to its flags and its header
    CRC (the low half of the CRC-32 of the header after the CRC) redone."""
    import struct
    import zlib
    out = bytearray(data)
    flags = struct.unpack_from("<H", out, start + 3)[0] | bits
    struct.pack_into("<H", out, start + 3, flags)
    size = struct.unpack_from("<H", out, start + 5)[0]
    struct.pack_into("<H", out, start, zlib.crc32(bytes(out[start + 2:start + size])) & 0xFFFF)
    return bytes(out)


def solid_rar_seeds(source_dir: str):
    import quorvane_test
    import rar_blocks
    test_dir = pathlib.Path(source_dir) / "libarchive" / "test"
    for name in SOLID_SAMPLES:
        uu = test_dir / (name + ".uu")
        if not uu.is_file():
            continue
        data = quorvane_test.uudecode(uu.read_bytes())
        blocks = rar_blocks.rar_blocks(data)
        for block in blocks:
            if block.head_type == RAR4_MAIN_HEAD:
                data = rar4_with_flags(data, block.start, RAR4_MAIN_SOLID)
        files = [b for b in blocks if b.head_type == rar_blocks.RAR4_FILE_HEAD]
        for block in files[1:]:
            data = rar4_with_flags(data, block.start, RAR4_FILE_SOLID)
        yield "solid-" + name, data


# fuzz_read_window: an operation byte's low two bits say read (0), skip
# (1) or seek (2, 3); bits 2-4 how its argument is made, bits 5-7 the whence.
WINDOW_READ = b"\x00"
WINDOW_LARGEST_FILE = 14  # index into FILE_SIZES: grows to the largest block and reads it whole


def window_op(kind: int, how: int, small: int, whence: int = 0) -> bytes:
    return bytes([kind | how << 2 | whence << 5]) + small.to_bytes(2, "little", signed=True)


def window_seeds():
    skip_on = window_op(1, 7, 100)          # skip 100 bytes past the position
    back_into_buffer = window_op(2, 1, 100)  # SEEK_SET 100
    from_end = window_op(2, 1, -10, 2)       # SEEK_END -10
    past_buffer = window_op(2, 3, 5)         # SEEK_SET 5 bytes past the buffer's end
    yield "grow-to-largest", bytes([WINDOW_LARGEST_FILE]) + WINDOW_READ * 12
    yield "back-into-buffer", bytes([WINDOW_LARGEST_FILE]) + WINDOW_READ + back_into_buffer + WINDOW_READ * 2
    yield "skip-and-read", bytes([7]) + (WINDOW_READ + skip_on) * 4
    yield "end-and-past", bytes([12]) + from_end + WINDOW_READ * 2 + past_buffer + WINDOW_READ


def deflate_seeds():
    """Raw deflate streams of every block type (stored, fixed, dynamic; one
    and several blocks), each behind two chunk bytes, whole and followed by
    bytes that are not the stream's (where a data descriptor would be)."""
    import zlib
    text = b"".join(b"line %d of a text that repeats itself\n" % (i % 37) for i in range(400))
    noise = hashlib.sha256(b"noise").digest() * 64
    cases = []
    for name, data in (("text", text), ("noise", noise), ("empty", b""), ("one", b"a"),
                       ("run", b"z" * 70000)):
        for level, strategy in ((0, zlib.Z_DEFAULT_STRATEGY), (1, zlib.Z_FIXED),
                                (6, zlib.Z_DEFAULT_STRATEGY), (9, zlib.Z_HUFFMAN_ONLY),
                                (9, zlib.Z_RLE)):
            c = zlib.compressobj(level, zlib.DEFLATED, -15, 9, strategy)
            body = c.compress(data[: len(data) // 2]) + c.flush(zlib.Z_FULL_FLUSH)
            body += c.compress(data[len(data) // 2:]) + c.flush()
            cases.append((f"{name}-{level}-{strategy}", body))
    for i, (name, body) in enumerate(cases):
        chunks = bytes([i % 10, (i // 10) % 7])
        yield name, chunks + body
        yield name + "-trailer", chunks + body + b"PK\x07\x08" + bytes(12)


def write(directory: pathlib.Path, seeds) -> int:
    directory.mkdir(parents=True, exist_ok=True)
    count = 0
    for name, data in seeds:
        (directory / name).write_bytes(data)
        count += 1
    return count


def main():
    out = pathlib.Path(sys.argv[1])
    source_dir = sys.argv[2] if len(sys.argv) > 2 else ""
    archive = [*fixture_archives(), *hostile_seeds(), *demo_sample()]
    if source_dir:
        archive += list(libarchive_archives(source_dir))
        archive += list(solid_rar_seeds(source_dir))
    n = write(out / "fuzz_archive", archive)
    # The commands alone and the layout check read the same archives.
    write(out / "fuzz_commands", archive)
    write(out / "fuzz_archive_layout", archive)

    keys = [b"QQ==", b"YS50eHQ=", b"====", b"AAAA", b"A===", b"/+/+", b"Zm9vYmFy",
            b"Zm9vYg==", b"Zm9vYmE=", b"not base64", b"QQ", b"QQ=\xff", b"a\x00AAA"]
    k = write(out / "fuzz_entry_key_decode",
              ((hashlib.sha1(t).hexdigest()[:12], t) for t in keys))
    names = [b"a.txt", b"", b"\x00", b"\xff\xfe", b"dir/sub/file.bin", "café".encode(),
             bytes(range(256))]
    r = write(out / "fuzz_entry_key_roundtrip",
              ((hashlib.sha1(t).hexdigest()[:12], t) for t in names))
    w = write(out / "fuzz_read_window", window_seeds())
    d = write(out / "fuzz_inflate_differential", deflate_seeds())
    print(f"make-seeds.py: {n} archive, {k} decode, {r} round-trip, {w} read-window and "
          f"{d} deflate seeds in {out}", file=sys.stderr)


if __name__ == "__main__":
    main()
