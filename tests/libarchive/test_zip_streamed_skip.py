"""A streamed ZIP entry (sizes after the data, in an archive read as a
stream because it has no end record) is skipped where reading it ends
(scripts/libarchive-patches/0008-zip-skip-streamed-data-as-read.patch):
whatever compressed size its local header gives, and whatever its data
holds, `list` and `cat` (which skip entries) meet the same next entry as
`dump` (which reads them)."""
import struct
import unittest
import zlib

from fixtures import DEFLATED, STORED, compress, local_header
from quorvane_test import key, run, scratch_dir

FLAG_SIZES_AFTER = 0x0008
SECOND = (b"second.txt", b"the entry after it\n")


def streamed_entry(name: bytes, data: bytes, method: int, declared_compressed: int = 0) -> bytes:
    """A local header with bit 3 set and the given compressed size, the
    data, and a data descriptor with the real CRC-32 and sizes."""
    payload = compress(method, data)
    descriptor = struct.pack("<IIII", 0x08074B50, zlib.crc32(data), len(payload), len(data))
    return local_header(name, FLAG_SIZES_AFTER, method, 0, declared_compressed, 0) + payload + descriptor


def central_directory_start() -> bytes:
    """Where a streaming reader stops: the signature of a central directory
    record (the rest of the directory and its end record cut off)."""
    return struct.pack("<I", 0x02014B50) + bytes(42)


FIRST_TEXT = b"first entry\n" * 20
# Stored data holding what looks like a data descriptor (with a CRC-32 that
# does not match) and, after it, a whole local header with its data.
HIDDEN = (b"start PK\x07\x08" + bytes(12)
          + local_header(b"hidden.txt", 0, STORED, zlib.crc32(b"hidden\n"), 7, 7) + b"hidden\n"
          + b" end\n")

# The first entry -> why it matters.
CASES = {
    "deflated, no sizes in the local header, as bit 3 asks":
        (b"first.txt", FIRST_TEXT, DEFLATED, 0),
    # Skipped by it, the reader would land inside the second local header.
    "deflated, a compressed size that runs into the next entry":
        (b"first.txt", FIRST_TEXT, DEFLATED, len(compress(DEFLATED, FIRST_TEXT)) + 16 + 4),
    "deflated, a compressed size that runs past the end of the file":
        (b"first.txt", FIRST_TEXT, DEFLATED, 0xFFFF0000),
    "stored, a false data descriptor and a local header in the data":
        (b"first.bin", HIDDEN, STORED, 0),
}


class StreamedSkip(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_dir("zip-streamed-skip-")

    def test_list_cat_and_dump_meet_the_same_entries(self):
        for what, (name, data, method, declared) in CASES.items():
            with self.subTest(first_entry=what):
                path = self.dir / "streamed.zip"
                path.write_bytes(streamed_entry(name, data, method, declared)
                                 + streamed_entry(*SECOND, DEFLATED) + central_directory_start())
                entries = [(name, data), SECOND]
                lines = [b"F\t-1\t%s\n" % key(n).encode() for n, _ in entries]
                # Each entry's line, its data in one chunk, and the line that closes it.
                dump = b"".join(line + b"%d\n" % len(d) + d + b"0\n" for line, (_, d) in zip(lines, entries))
                listed = run("list", path)
                self.assertEqual((listed.status, listed.stdout, listed.stderr), (0, b"".join(lines), b""))
                second = run("cat", path, key(SECOND[0]))
                self.assertEqual((second.status, second.stdout, second.stderr), (0, SECOND[1], b""))
                dumped = run("dump", path)
                self.assertEqual((dumped.status, dumped.stdout, dumped.stderr), (0, dump, b""))


if __name__ == "__main__":
    unittest.main()
