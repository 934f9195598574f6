"""A streamed ZIP entry (sizes after the data, in an archive read as a
stream) is skipped where reading it ends
(scripts/libarchive-patches/0008-zip-skip-streamed-data-as-read.patch):
whatever its data holds, `list` and `cat` (which skip entries) meet the
same next entry as `dump` (which reads them).

The archive reader would read a ZIP as a stream when it finds no end record
in the last 16 KiB of the file: here, behind a comment longer than that.
The program no longer lets it: it hands the reader the end record and the
central directory the layout check found, and the seekable reader alone, so
these archives read from their central directory (sizes and all), as every
other reader reads them. An archive with no end record at all is refused
whole (readers that start from the end see no archive in it, readers that
walk local headers do), and so is a local header whose compressed size is
not the central record's."""
import struct
import unittest
import zlib

from fixtures import DEFLATED, STORED, compress, end_record, local_header
from quorvane_test import key, run, scratch_dir

FLAG_SIZES_AFTER = 0x0008
SECOND = (b"second.txt", b"the entry after it\n")


def streamed_entry(name: bytes, data: bytes, method: int, declared_compressed: int = 0) -> bytes:
    """A local header with bit 3 set and the given compressed size, the
    data, and a data descriptor with the real CRC-32 and sizes."""
    payload = compress(method, data)
    descriptor = struct.pack("<IIII", 0x08074B50, zlib.crc32(data), len(payload), len(data))
    return local_header(name, FLAG_SIZES_AFTER, method, 0, declared_compressed, 0) + payload + descriptor


def central_record(name: bytes, data: bytes, method: int, offset: int) -> bytes:
    payload = compress(method, data)
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, FLAG_SIZES_AFTER, method, 0, 0x21,
                       zlib.crc32(data), len(payload), len(data), len(name), 0, 0, 0, 0, 0,
                       offset) + name


# Longer than the reader's own search for the end record.
LONG_COMMENT = b"a comment that hides the end record from the seeking reader\n" * 300


def with_central_directory(entries, locals_: bytes, offsets) -> bytes:
    """The local part, the central directory of `entries` (name, data,
    method) at `offsets`, and an end record with LONG_COMMENT."""
    central = b"".join(central_record(n, d, m, o) for (n, d, m), o in zip(entries, offsets))
    end = end_record(len(entries), len(central), len(locals_))
    return locals_ + central + end[:-2] + struct.pack("<H", len(LONG_COMMENT)) + LONG_COMMENT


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

    def archive(self, what: str, with_directory: bool) -> bytes:
        name, data, method, declared = CASES[what]
        first = streamed_entry(name, data, method, declared)
        second = streamed_entry(*SECOND, DEFLATED)
        if not with_directory:
            return first + second
        return with_central_directory([(name, data, method), (*SECOND, DEFLATED)],
                                      first + second, [0, len(first)])

    def test_list_cat_and_dump_meet_the_same_entries(self):
        for what in ("deflated, no sizes in the local header, as bit 3 asks",
                     "stored, a false data descriptor and a local header in the data"):
            name, data, _, _ = CASES[what]
            with self.subTest(first_entry=what):
                path = self.dir / "streamed.zip"
                path.write_bytes(self.archive(what, with_directory=True))
                entries = [(name, data), SECOND]
                # Read from the central directory, which gives every size.
                lines = [b"F\t%d\t%s\n" % (len(d), key(n).encode()) for n, d in entries]
                # Each entry's line, its data in one chunk, and the line that closes it.
                dump = b"".join(line + b"%d\n" % len(d) + d + b"0\n" for line, (_, d) in zip(lines, entries))
                listed = run("list", path)
                self.assertEqual((listed.status, listed.stdout, listed.stderr), (0, b"".join(lines), b""))
                second = run("cat", path, key(SECOND[0]))
                self.assertEqual((second.status, second.stdout, second.stderr), (0, SECOND[1], b""))
                dumped = run("dump", path)
                self.assertEqual((dumped.status, dumped.stdout, dumped.stderr), (0, dump, b""))

    def test_refused_where_readers_part(self):
        for what in CASES:
            for with_directory, text in ((False, b"no end of central directory record"),
                                         (True, b"local header disagrees with central directory")):
                if with_directory and CASES[what][3] == 0:
                    continue  # read above
                with self.subTest(first_entry=what, with_directory=with_directory):
                    path = self.dir / "refused.zip"
                    path.write_bytes(self.archive(what, with_directory))
                    self.assertEqual(run("list", path), (6, b"", b"archive list failed: " + text + b"\n"))
                    self.assertEqual(run("dump", path), (6, b"", b"archive list failed: " + text + b"\n"))
                    self.assertEqual(run("cat", path, key(SECOND[0])),
                                     (6, b"", b"archive read failed: " + text + b"\n"))


if __name__ == "__main__":
    unittest.main()
