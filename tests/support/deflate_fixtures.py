"""ZIP archives of one deflated entry whose stream is good, cut, damaged,
followed by other bytes, or declared otherwise than it is: what the ZIP
reader's two deflate decoders (ISA-L, and zlib in the zlib-only build) must
answer alike. Each case also says what Python's zlib (a reader that uses
zlib, as the reader's verdicts must be zlib's) makes of the stream.

Usage as a program: deflate_fixtures.py OUT [REGRESSIONS]
writes OUT/<case>.zip for every case, and one for every kept input of
fuzz_inflate_differential in REGRESSIONS (its stream, after the two chunk
bytes)."""
import hashlib
import pathlib
import struct
import sys
import zlib
from typing import Iterator, NamedTuple, Optional

DEFLATED = 8
FLAG_DESCRIPTOR = 0x0008


class DeflateCase(NamedTuple):
    name: str
    payload: bytes            # the entry's bytes as stored (the stream and what follows it)
    data: bytes               # what a whole, good stream decodes to
    crc: Optional[int] = None  # declared CRC-32 (default: that of `data`)
    size: Optional[int] = None  # declared uncompressed size (default: len(data))
    descriptor: bool = False  # sizes and CRC in a data descriptor after the payload


def zlib_verdict(payload: bytes) -> str:
    """What zlib makes of the stream at the start of `payload`: "ok" (and
    where it ends), "cut" (it needs more bytes) or zlib's error text."""
    d = zlib.decompressobj(-15)
    try:
        d.decompress(payload)
    except zlib.error as error:
        return str(error)
    if not d.eof:
        return "cut"
    return f"ok, {len(payload) - len(d.unused_data)} bytes"


def raw_deflate(data: bytes, level: int = 9, strategy: int = zlib.Z_DEFAULT_STRATEGY,
                flush_every: int = 0) -> bytes:
    c = zlib.compressobj(level, zlib.DEFLATED, -15, 9, strategy)
    if not flush_every:
        return c.compress(data) + c.flush()
    out = b""
    for i in range(0, len(data), flush_every):
        out += c.compress(data[i:i + flush_every]) + c.flush(zlib.Z_FULL_FLUSH)
    return out + c.flush()


def build(case: DeflateCase) -> bytes:
    """The archive: one entry "data.bin" with the case's payload."""
    name = b"data.bin"
    crc = zlib.crc32(case.data) if case.crc is None else case.crc
    size = len(case.data) if case.size is None else case.size
    flags = FLAG_DESCRIPTOR if case.descriptor else 0
    local_crc, local_compressed, local_size = (0, 0, 0) if case.descriptor else (crc, len(case.payload), size)
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, DEFLATED, 0, 0x21,
                        local_crc, local_compressed, local_size, len(name), 0) + name
    body = local + case.payload
    if case.descriptor:
        body += struct.pack("<IIII", 0x08074B50, crc, len(case.payload), size)
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, flags, DEFLATED, 0, 0x21,
                          crc, len(case.payload), size, len(name), 0, 0, 0, 0, 0, 0) + name
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(body), 0)
    return body + central + end


def text(n: int) -> bytes:
    return b"".join(b"line %d of a text that says much the same again\n" % (i % 911)
                    for i in range(n))[:n * 40]


def noise(n: int) -> bytes:
    out = bytearray()
    block = b"seed"
    while len(out) < n:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:n])


def flipped(payload: bytes, at: float) -> bytes:
    i = min(len(payload) - 1, int(len(payload) * at))
    return payload[:i] + bytes([payload[i] ^ 0x5A]) + payload[i + 1:]


def cases() -> Iterator[DeflateCase]:
    big = text(40000)            # about 1.6 MiB: several 256 KiB output buffers
    small = text(300)
    mixed = noise(300000) + big[:300000]
    for level in (0, 1, 6, 9):
        yield DeflateCase(f"good-level-{level}", raw_deflate(big, level), big)
    yield DeflateCase("good-fixed", raw_deflate(big, 6, zlib.Z_FIXED), big)
    yield DeflateCase("good-huffman-only", raw_deflate(big, 6, zlib.Z_HUFFMAN_ONLY), big)
    yield DeflateCase("good-rle", raw_deflate(big, 6, zlib.Z_RLE), big)
    yield DeflateCase("good-flushed-blocks", raw_deflate(big, 6, flush_every=70000), big)
    yield DeflateCase("good-stored-and-coded", raw_deflate(mixed, 6), mixed)
    yield DeflateCase("good-empty", raw_deflate(b""), b"")
    yield DeflateCase("good-one-byte", raw_deflate(b"x"), b"x")
    yield DeflateCase("good-descriptor", raw_deflate(big), big, descriptor=True)
    yield DeflateCase("good-small-descriptor", raw_deflate(small), small, descriptor=True)
    for data, tag in ((big, "big"), (small, "small")):
        stream = raw_deflate(data)
        for at in (0.0, 0.1, 0.5, 0.9, 0.999):
            yield DeflateCase(f"damaged-{tag}-at-{int(at * 1000)}", flipped(stream, at), data)
        yield DeflateCase(f"crc-mismatch-{tag}", stream, data, crc=zlib.crc32(data) ^ 1)
        yield DeflateCase(f"size-larger-{tag}", stream, data, size=len(data) + 1)
        yield DeflateCase(f"size-smaller-{tag}", stream, data, size=len(data) - 1)
        for cut in (1, 2, 7, len(stream) // 2):
            yield DeflateCase(f"ends-early-{tag}-by-{cut}", stream[:-cut], data)
        yield DeflateCase(f"ends-late-{tag}", stream + b"\x00\x01\x02\x03\x04\x05\x06", data)
        yield DeflateCase(f"ends-late-{tag}-zeros", stream + bytes(4096), data)
        yield DeflateCase(f"data-after-stream-{tag}-descriptor", stream + b"junk", data,
                          descriptor=True)
        yield DeflateCase(f"ends-early-{tag}-descriptor", stream[:-3], data, descriptor=True)
    # A stored block whose length does not match its complement.
    yield DeflateCase("stored-length-mismatch", b"\x01\x05\x00\xfb\xff" + b"hello", b"hello")
    # A block of the reserved type.
    yield DeflateCase("reserved-block-type", b"\x07\x00", b"")
    # A distance past the start of the output.
    yield DeflateCase("distance-too-far-back", b"\x63\x00\x42\x00\x00", b"")


def regression_cases(directory: pathlib.Path) -> Iterator[DeflateCase]:
    """The kept inputs of fuzz_inflate_differential as entries: the stream
    after the two chunk bytes, declared as zlib decodes it (if it does)."""
    for path in sorted(directory.glob("*")):
        payload = path.read_bytes()[2:]
        d = zlib.decompressobj(-15)
        try:
            data = d.decompress(payload, 1 << 24)
        except zlib.error:
            data = b""
        yield DeflateCase(f"fuzz-{path.name}", payload, data)


def main() -> int:
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    all_cases = list(cases())
    if len(sys.argv) > 2:
        all_cases += list(regression_cases(pathlib.Path(sys.argv[2])))
    for case in all_cases:
        (out / f"{case.name}.zip").write_bytes(build(case))
    print(f"deflate_fixtures.py: {len(all_cases)} archives in {out}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
