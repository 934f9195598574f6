"""One file, one reading: the archive reader reads a ZIP archive only from
the end record and central directory the layout check found, with its
seekable reader alone, so that what a listing shows and what `cat` and
`dump` hand out is what the readers that start from the central directory
(unzip, 7-Zip, zipfile, Java's ZipFile) extract, whatever the entries' data
hold and however long the comment is."""
import os
import shutil
import struct
import subprocess
import tempfile
import unittest
import zipfile
import zlib

from fixtures import STORED, end_record, local_header
from layout_fixtures import FLAG_DESCRIPTOR, MSDOS, UNIX, Entry, build
from quorvane_test import key, run, scratch_dir

AMIGA, VMS, NTFS = 1, 2, 11
S_IFREG, S_IFDIR, S_IFLNK, S_IFSOCK = 0o100000, 0o040000, 0o120000, 0o140000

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


def xl_field(attributes: int, host: int = UNIX) -> bytes:
    """Info-ZIP's "xl" field (0x6c78): version made by and external attributes."""
    body = bytes([1 | 4]) + struct.pack("<HI", host << 8 | 20, attributes)
    return struct.pack("<HH", 0x6C78, len(body)) + body


def extracted(tool: list, archive, name: str):
    """What `tool` (unzip or 7zz) makes of the entry `name`: ("link", target),
    ("dir", b"") or ("file", data); None when the tool is missing."""
    if not shutil.which(tool[0]):
        return None
    with tempfile.TemporaryDirectory() as into:
        subprocess.run(tool + [str(archive)], cwd=into, capture_output=True)
        path = os.path.join(into, name)
        if os.path.islink(path):
            return ("link", os.readlink(path).encode())
        if os.path.isdir(path):
            return ("dir", b"")
        with open(path, "rb") as f:
            return ("file", f.read())


UNZIP = ["unzip", "-qo"]
SEVEN_ZIP = ["7zz", "x", "-y"]
LINK_MODE = (S_IFLNK | 0o777) << 16
FILE_MODE = (S_IFREG | 0o644) << 16
OTHER_TYPE = "entry attributes give it another type in other readers"

# What a reader other than libarchive makes of the entry -> what quorvane
# does: refuses with a text, or lists the entry with a type letter.
TYPE_CASES = [
    ("a local xl field makes a file a link to the archive library", UNZIP,
     Entry(b"t", b"target.txt", host=UNIX, external=FILE_MODE, local_extra=xl_field(LINK_MODE)),
     ("file", b"target.txt"), "local header disagrees with central directory"),
    ("a central xl field makes a file a link to the archive library", UNZIP,
     Entry(b"t", b"target.txt", host=UNIX, external=FILE_MODE, extra=xl_field(LINK_MODE)),
     ("file", b"target.txt"), OTHER_TYPE),
    ("an xl field that says what the central record says", UNZIP,
     Entry(b"t", b"target.txt", host=UNIX, external=FILE_MODE, extra=xl_field(FILE_MODE)),
     ("file", b"target.txt"), "F"),
    ("a Unix link mode made on MS-DOS: a link to 7-Zip", SEVEN_ZIP,
     Entry(b"lnk", b"target.txt", host=MSDOS, external=LINK_MODE | 0x20), ("link", b"target.txt"), OTHER_TYPE),
    ("a Unix link mode made on NTFS: a link to 7-Zip", SEVEN_ZIP,
     Entry(b"lnk", b"target.txt", host=NTFS, external=LINK_MODE | 0x8000), ("link", b"target.txt"), OTHER_TYPE),
    ("a Unix link mode made on VMS: a link to unzip", UNZIP,
     Entry(b"lnk", b"target.txt", host=VMS, external=LINK_MODE), ("link", b"target.txt"), OTHER_TYPE),
    ("plain MS-DOS attributes", SEVEN_ZIP,
     Entry(b"lnk", b"target.txt", host=MSDOS, external=0x20), ("file", b"target.txt"), "F"),
    ("a Unix link made on Unix", UNZIP,
     Entry(b"lnk", b"target.txt", host=UNIX, external=LINK_MODE), ("link", b"target.txt"), "L"),
    ("a socket with data: a regular file to every other reader", UNZIP,
     Entry(b"sock", b"hidden", host=UNIX, external=(S_IFSOCK | 0o644) << 16), ("file", b"hidden"), OTHER_TYPE),
    ("a socket without data", UNZIP,
     Entry(b"sock", b"", host=UNIX, external=(S_IFSOCK | 0o644) << 16), ("file", b""), "S"),
    ("Amiga directory bits without a '/': a directory to 7-Zip", SEVEN_ZIP,
     Entry(b"adir", b"", host=AMIGA, external=0x0800 << 16), ("dir", b""),
     "entry name and attributes disagree on its type"),
    ("Amiga file bits", SEVEN_ZIP,
     Entry(b"afile", b"data", host=AMIGA, external=0x0400 << 16), ("file", b"data"), "F"),
]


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

    def test_one_type_per_entry(self):
        for what, tool, entry, by_other_reader, outcome in TYPE_CASES:
            with self.subTest(what):
                path = self.dir / "typed.zip"
                path.write_bytes(build([entry]))
                seen = extracted(tool, path, entry.name.decode())
                if seen is not None:
                    self.assertEqual(seen, by_other_reader)
                listed = run("list", path)
                if len(outcome) == 1:
                    size = 0 if outcome == "L" else len(entry.data)
                    self.assertEqual(listed, (0, b"%s\t%d\t%s\n" % (outcome.encode(), size,
                                                                      key(entry.name).encode()), b""))
                    continue
                self.assertEqual(listed, (6, b"", b"archive list failed: %s\n" % outcome.encode()))
                self.assertEqual(run("dump", path), (6, b"", b"archive list failed: %s\n" % outcome.encode()))
                self.assertEqual(run("cat", path, key(entry.name)),
                                 (6, b"", b"archive read failed: %s\n" % outcome.encode()))


if __name__ == "__main__":
    unittest.main()
