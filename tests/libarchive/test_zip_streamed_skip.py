"""A streamed ZIP entry (sizes after the data, in an archive read as a
stream because it has no end record) is skipped where reading it ends
(scripts/libarchive-patches/0008-zip-skip-streamed-deflate-as-read.patch):
whatever compressed size its local header gives, `list` and `cat` (which
skip entries) meet the same next entry as `dump` (which reads them)."""
import struct
import unittest
import zlib

from quorvane_test import key, run, scratch_dir

FLAG_SIZES_AFTER = 0x0008
DEFLATED = 8
FIRST, SECOND = (b"first.txt", b"first entry\n" * 20), (b"second.txt", b"the entry after it\n")


def streamed_entry(name: bytes, data: bytes, declared_compressed: int) -> bytes:
    """A local header with bit 3 set and the given compressed size, the
    deflated data, and a data descriptor with the real sizes."""
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    payload = c.compress(data) + c.flush()
    crc = zlib.crc32(data)
    header = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, FLAG_SIZES_AFTER, DEFLATED, 0, 0x21,
                         0, declared_compressed, 0, len(name), 0)
    descriptor = struct.pack("<IIII", 0x08074B50, crc, len(payload), len(data))
    return header + name + payload + descriptor


def central_directory_start() -> bytes:
    """Where a streaming reader stops: the signature of a central directory
    record (the rest of the directory and its end record cut off)."""
    return struct.pack("<I", 0x02014B50) + bytes(42)


def first_payload_length() -> int:
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return len(c.compress(FIRST[1]) + c.flush())


# The first entry's declared compressed size -> why it matters.
CASES = {
    "none (0), as bit 3 asks": 0,
    # Skipped by it, the reader lands inside the second local header.
    "one that runs into the next entry": first_payload_length() + 16 + 4,
    "one that runs past the end of the file": 0xFFFF0000,
}


class StreamedSkip(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_dir("zip-streamed-skip-")

    def test_list_cat_and_dump_meet_the_same_entries(self):
        lines = [b"F\t-1\t%s\n" % key(name).encode() for name, _ in (FIRST, SECOND)]
        listing = b"".join(lines)
        # Each entry's line, its data in one chunk, and the line that closes it.
        dump = b"".join(line + b"%d\n" % len(data) + data + b"0\n"
                        for line, (_, data) in zip(lines, (FIRST, SECOND)))
        for what, declared in CASES.items():
            with self.subTest(declared_compressed_size=what):
                path = self.dir / "streamed.zip"
                path.write_bytes(streamed_entry(*FIRST, declared) + streamed_entry(*SECOND, 0)
                                 + central_directory_start())
                listed = run("list", path)
                self.assertEqual((listed.status, listed.stdout, listed.stderr), (0, listing, b""))
                second = run("cat", path, key(SECOND[0]))
                self.assertEqual((second.status, second.stdout, second.stderr), (0, SECOND[1], b""))
                dumped = run("dump", path)
                self.assertEqual((dumped.status, dumped.stdout, dumped.stderr), (0, dump, b""))


if __name__ == "__main__":
    unittest.main()
