"""ZIP archives the layout check finds complete: `list` prints the central
directory without the archive reader, and `cat` has the reader read the one
entry the check found. Both must do exactly what the reader's walk does.

- A table of archives where the short way could go wrong, each run through
  quorvane_complete_check (which runs both ways in process and compares
  status, standard output and standard error, for `list` and for `cat` of
  every name and of a missing one), with whether the check should find it
  complete or leave it to the reader's walk; and through the program, held
  to what Python's zipfile reads.
- The same comparison over libarchive's ZIP samples and the peer corpus
  (skipped where absent)."""
import os
import pathlib
import struct
import subprocess
import unittest
import zipfile
import zlib

from fixtures import FLAG_ENCRYPTED
from layout_fixtures import DEFLATED, FLAG_DESCRIPTOR, FLAG_UTF8, MSDOS, STORED, UNIX, Entry, build, python_zip
from quorvane_test import key, libarchive_samples, parse_listing, run, scratch_dir

CHECK = os.environ.get("QUORVANE_COMPLETE_CHECK", "")
PEER_DIR = pathlib.Path(__file__).resolve().parents[2].parent / "shared" / "peer-archives"

S_IFREG, S_IFDIR, S_IFLNK, S_IFIFO, S_IFCHR = 0o100000, 0o040000, 0o120000, 0o010000, 0o020000
ATTRIBUTES_FIELD = 0x6C78
MANY = 100_000


def unix(mode: int) -> int:
    return mode << 16


def field(header_id: int, data: bytes) -> bytes:
    return struct.pack("<HH", header_id, len(data)) + data


def zip64_end_records(count: int, cd_size: int, cd_offset: int, escaped: bool = True) -> bytes:
    """Zip64 end record and locator for a central directory, and the classic
    end record after them: with `escaped`, its fields all escaped, as writers
    of archives past 4 GiB write them; otherwise only the count."""
    record_at = cd_offset + cd_size
    record = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, cd_size, cd_offset)
    locator = struct.pack("<IIQI", 0x07064B50, 0, record_at, 1)
    fields = (0xFFFFFFFF, 0xFFFFFFFF) if escaped else (cd_size, cd_offset)
    return record + locator + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, *fields, 0)


def with_zip64_end_records(archive: bytes) -> bytes:
    """`archive` (a classic one) with Zip64 end records instead."""
    end = archive.rfind(b"PK\x05\x06")
    count, cd_size, cd_offset = struct.unpack("<HII", archive[end + 10:end + 20])
    return archive[:end] + zip64_end_records(count, cd_size, cd_offset)


def many_entries_zip() -> bytes:
    """MANY small entries, and then the one a caller wants (more than a
    classic end record can count)."""
    out = bytearray()
    central = bytearray()
    names = [b"d%02d/f%06d.txt" % (i // 1000, i) for i in range(MANY)] + [b"wanted/last.txt"]
    for name in names:
        data = b"data of " + name
        crc = zlib.crc32(data)
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 0, 0, 0x21, crc, len(data), len(data),
                               len(name), 0, 0, 0, 0, 0, len(out)) + name
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0x21, crc, len(data), len(data), len(name),
                           0) + name + data
    return bytes(out) + bytes(central) + zip64_end_records(len(names), len(central), len(out), escaped=False)


# name: (bytes, complete?, what the program must print: (listing as zipfile
# names in order) or None, {name: expected cat bytes or (status, stderr)})
def cases():
    plain = [("a.txt", b"one"), ("dir/", b""), ("dir/b.bin", bytes(range(256)) * 40)]
    comment_over_16k = python_zip(plain, comment=b"c" * 20000)
    return {
        "zipfile deflated": (python_zip(plain), True),
        "zipfile stored": (python_zip(plain, compression=zipfile.ZIP_STORED), True),
        "data descriptors": (python_zip(plain, streamed=True), True),
        "stored data descriptors": (python_zip(plain, streamed=True, compression=zipfile.ZIP_STORED), True),
        "zip64 extra fields": (python_zip(plain, force_zip64=True), True),
        "zip64 end records": (with_zip64_end_records(python_zip(plain)), True),
        "bytes before the archive": (b"#!/bin/sh\nexit 0\n" * 10 + python_zip(plain), True),
        # Two entries of one path are refused unless both are directories.
        "duplicate directory names": (build([Entry(b"same/", b""), Entry(b"same/", b""),
                                             Entry(b"other", b"x")]), True),
        "directory and file of one name": (build([Entry(b"x/", b""), Entry(b"x/", b"", host=UNIX,
                                                                             external=unix(S_IFREG | 0o644))]), True),
        "unix types": (build([Entry(b"fifo", b"", host=UNIX, external=unix(S_IFIFO | 0o644)),
                              Entry(b"device", b"", host=UNIX, external=unix(S_IFCHR | 0o644)),
                              Entry(b"untyped", b"u", host=UNIX, external=0),
                              Entry(b"dos-dir/", b"", external=0x10)]), True),
        "encrypted": (build([Entry(b"plain", b"p"), Entry(b"secret", b"s" * 100, flags=FLAG_ENCRYPTED)]), True),
        "unsupported method": (build([Entry(b"odd", b"", method=97, payload=b"\x00" * 16),
                                      Entry(b"after", b"a")]), True),
        "utf-8 flag on ascii": (build([Entry(b"ascii.txt", b"a", flags=FLAG_UTF8)]), True),
        # Latin letters below U+0300 and CJK ideographs come through the
        # reader's conversion as they stand; names without the flag always do.
        "utf-8 names kept as they stand": (build([Entry("données/é.txt".encode(), b"e", flags=FLAG_UTF8),
                                                  Entry("文件.txt".encode(), b"c", flags=FLAG_UTF8),
                                                  Entry("Größe ǅ.txt".encode(), b"g", flags=FLAG_UTF8),
                                                  Entry(b"cp437 \x82t\x82.txt", b"d")]), True),
        "extra fields with trailing bytes": (build([Entry(b"t", b"t", extra=field(0x5455, b"\x01abcd") + b"\x00\x07")]),
                                             True),
        "many entries": (many_entries_zip(), True),
        # Left to the reader's walk:
        "local headers out of central order": (build([Entry(b"first", b"1"), Entry(b"second", b"2")], listed=[1, 0]),
                                               False),
        "symbolic link": (build([Entry(b"link", b"target", host=UNIX, external=unix(S_IFLNK | 0o777)),
                                 Entry(b"target", b"t")]), False),
        "attributes in the local header": (build([Entry(b"x", b"x", extra=field(ATTRIBUTES_FIELD, b"\x00"))]), False),
        # The reader normalizes these, or might: Cyrillic, kana, a
        # decomposed accent.
        "utf-8 cyrillic name": (build([Entry("тест.txt".encode(), b"t", flags=FLAG_UTF8)]), False),
        "utf-8 kana name": (build([Entry("かな.txt".encode(), b"k", flags=FLAG_UTF8)]), False),
        "utf-8 decomposed name": (build([Entry("e\u0301.txt".encode(), b"e", flags=FLAG_UTF8)]), False),
        "utf-8 flag on bytes that are not utf-8": (build([Entry(b"bad \xff.txt", b"b", flags=FLAG_UTF8)]), False),
        "short extra field": (build([Entry(b"short", b"s", extra=b"\x01\x02")]), False),
        "end record beyond the reader's search": (comment_over_16k, False),
    }


def name_bytes(info: zipfile.ZipInfo) -> bytes:
    """A name's bytes, as zipfile decoded them (UTF-8 when flagged, else CP437)."""
    return info.orig_filename.encode("utf-8" if info.flag_bits & FLAG_UTF8 else "cp437")


@unittest.skipUnless(CHECK, "QUORVANE_COMPLETE_CHECK is not set")
class CompleteArchives(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_dir("complete-")
        cls.files = {}
        for name, (data, complete) in cases().items():
            path = cls.dir / (name.replace(" ", "-") + ".zip")
            path.write_bytes(data)
            cls.files[name] = (path, complete)

    def check(self, paths):
        proc = subprocess.run([CHECK] + [str(p) for p in paths], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=1200)
        report = proc.stdout.decode("utf-8", "replace")
        self.assertEqual(proc.returncode, 0, report[-4000:] + proc.stderr.decode("utf-8", "replace"))
        return {line.split(" ", 1)[1]: line.split(" ", 1)[0] for line in report.splitlines()}

    def test_the_two_ways_agree_on_each_construction(self):
        verdicts = self.check(path for path, _ in self.files.values())
        for name, (path, complete) in self.files.items():
            with self.subTest(name):
                self.assertEqual(verdicts[str(path)], "complete" if complete else "walked")

    def test_the_program_reads_what_zipfile_reads(self):
        # Where zipfile reads the archive: the same names in the same order,
        # and for every name the first entry's bytes. (Not where one side
        # cannot read an entry, or reads it as another type; zipfile fails on
        # a UTF-8 flag over other bytes, and keeps a decomposed accent the
        # archive library composes, names in one character set told apart
        # only by their form.)
        for name, (path, _) in self.files.items():
            if name in ("unsupported method", "encrypted", "symbolic link", "short extra field",
                        "utf-8 flag on bytes that are not utf-8", "utf-8 decomposed name"):
                continue
            with self.subTest(name), zipfile.ZipFile(path) as z:
                listed = run("list", path)
                self.assertEqual(listed.status, 0, listed.stderr)
                lines = parse_listing(listed.stdout)
                infos = sorted(z.infolist(), key=lambda i: i.header_offset)
                self.assertEqual([l.name for l in lines], [name_bytes(i) for i in infos])
                self.assertEqual([l.size for l in lines], [i.file_size for i in infos])
                wanted = {}
                for info, line in zip(infos, lines):
                    wanted.setdefault(info.orig_filename, (info, line.type))
                for entry_name, (info, letter) in list(wanted.items())[-3:]:
                    got = run("cat", path, key(name_bytes(info)))
                    if letter != "F":
                        self.assertEqual((got.status, got.stderr), (5, b"entry is not a regular file\n"))
                    else:
                        self.assertEqual((got.status, got.stdout), (0, z.read(info)), entry_name)

    def test_first_of_a_name_wins(self):
        path, _ = self.files["duplicate directory names"]
        self.assertEqual(run("cat", path, key(b"same/")).status, 5)
        self.assertEqual(run("cat", path, key(b"other")).stdout, b"x")
        path, _ = self.files["directory and file of one name"]
        self.assertEqual(run("cat", path, key(b"x/")).status, 5)

    def test_entries_the_reader_cannot_read(self):
        path, _ = self.files["encrypted"]
        self.assertEqual(run("cat", path, key(b"secret"))[::2], (6, b"archive read failed: entry is encrypted\n"))
        self.assertEqual(run("cat", path, key(b"plain"))[:2], (0, b"p"))
        path, _ = self.files["unsupported method"]
        got = run("cat", path, key(b"odd"))
        self.assertEqual(got.status, 6)
        self.assertTrue(got.stderr.startswith(b"archive read failed: "), got.stderr)
        self.assertEqual(run("cat", path, key(b"after"))[:2], (0, b"a"))
        self.assertEqual([l.type for l in parse_listing(run("list", self.files["unix types"][0]).stdout)],
                         ["F", "S", "F", "D"])

    def test_a_name_after_many_others(self):
        path, _ = self.files["many entries"]
        got = run("cat", path, key(b"wanted/last.txt"))
        self.assertEqual((got.status, got.stdout), (0, b"data of wanted/last.txt"))
        self.assertEqual(run("cat", path, key(b"wanted/absent.txt"))[::2], (8, b"entry not found\n"))
        listed = run("list", path)
        self.assertEqual(listed.status, 0)
        self.assertEqual(listed.stdout.count(b"\n"), MANY + 1)

    def test_libarchive_samples(self):
        self.check(libarchive_samples(["*.zip", "*.jar", "*.docx", "*zip*"], self.dir / "libarchive"))

    def test_peer_archives(self):
        if not PEER_DIR.is_dir():
            self.skipTest("no peer corpus beside the project")
        paths = []
        for root, _, names in os.walk(PEER_DIR):
            for name in names:
                path = pathlib.Path(root) / name
                with open(path, "rb") as handle:
                    head = handle.read(4)
                if head in (b"PK\x03\x04", b"PK\x05\x06"):
                    paths.append(path)
        verdicts = self.check(sorted(paths))
        # The short way is the common way: most sound peer archives take it.
        self.assertGreater(list(verdicts.values()).count("complete"), 100, verdicts)


if __name__ == "__main__":
    unittest.main()
