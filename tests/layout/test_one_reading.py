"""One file, one reading: the archive reader reads a ZIP archive only from
the end record and central directory the layout check found, with its
seekable reader alone, so that what a listing shows and what `cat` and
`dump` hand out is what the readers that start from the central directory
(unzip, 7-Zip, zipfile, Java's ZipFile) extract, whatever the entries' data
hold and however long the comment is."""
import shutil
import struct
import subprocess
import unittest
import zipfile
import zlib

from fixtures import STORED, end_record, local_header
from layout_fixtures import FLAG_DESCRIPTOR
from quorvane_test import key, run, scratch_dir

# Longer than the 16 KiB the archive reader would search for the end record
# on its own; short of the longest comment.
LONG_COMMENT = b"c" * 20000
PREFIX = b"the first entry, as a streaming reader would end it\n"
REAL = b"the second entry, as every reader of the central directory extracts it\n"
EVIL = b"other bytes under the second entry's name\n"


def descriptor(data: bytes) -> bytes:
    return struct.pack("<IIII", 0x08074B50, zlib.crc32(data), len(data), len(data))


def central(name: bytes, data: bytes, offset: int, flags: int) -> bytes:
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, flags, STORED, 0, 0x21, zlib.crc32(data),
                       len(data), len(data), len(name), 0, 0, 0, 0, 0, offset) + name


def smuggling_archive(comment: bytes) -> bytes:
    """a.txt, stored with a data descriptor, whose data holds a descriptor
    that fits the bytes before it and a local header of b.txt with other
    bytes; then the real descriptor, and the real b.txt. A reader that walks
    local headers ends a.txt at the first descriptor that fits and takes the
    b.txt inside it."""
    first = PREFIX + descriptor(PREFIX) + local_header(b"b.txt", 0, STORED, zlib.crc32(EVIL), len(EVIL),
                                                       len(EVIL)) + EVIL
    a = local_header(b"a.txt", FLAG_DESCRIPTOR, STORED, 0, 0, 0) + first + descriptor(first)
    b = local_header(b"b.txt", 0, STORED, zlib.crc32(REAL), len(REAL), len(REAL)) + REAL
    cd = central(b"a.txt", first, 0, FLAG_DESCRIPTOR) + central(b"b.txt", REAL, len(a), 0)
    return a + b + cd + end_record(2, len(cd), len(a) + len(b), comment)


class OneReading(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_dir("one-reading-")

    def test_entries_are_read_where_the_central_directory_puts_them(self):
        for comment in (b"", LONG_COMMENT):
            with self.subTest(comment_length=len(comment)):
                path = self.dir / "smuggling.zip"
                path.write_bytes(smuggling_archive(comment))
                with zipfile.ZipFile(path) as z:
                    entries = [(i.filename.encode(), z.read(i)) for i in z.infolist()]
                self.assertEqual([n for n, _ in entries], [b"a.txt", b"b.txt"])
                self.assertEqual(entries[1][1], REAL)
                if shutil.which("unzip"):
                    self.assertEqual(subprocess.run(["unzip", "-p", str(path), "b.txt"],
                                                    capture_output=True).stdout, REAL)
                lines = b"".join(b"F\t%d\t%s\n" % (len(d), key(n).encode()) for n, d in entries)
                self.assertEqual(run("list", path), (0, lines, b""))
                for name, data in entries:
                    self.assertEqual(run("cat", path, key(name)), (0, data, b""))
                dump = b"".join(b"F\t%d\t%s\n%d\n%s0\n" % (len(d), key(n).encode(), len(d), d)
                                for n, d in entries)
                self.assertEqual(run("dump", path), (0, dump, b""))


if __name__ == "__main__":
    unittest.main()
