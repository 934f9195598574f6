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
from layout_fixtures import (DEFLATED, FLAG_DESCRIPTOR, FLAG_UTF8, MSDOS, STORED, UNIX, Entry, build, python_zip,
                             unicode_path)
from quorvane_test import key, libarchive_samples, parse_listing, run, scratch_dir

CHECK = os.environ.get("QUORVANE_COMPLETE_CHECK", "")
PEER_DIR = pathlib.Path(__file__).resolve().parents[2].parent / "shared" / "peer-archives"

S_IFREG, S_IFDIR, S_IFLNK, S_IFIFO, S_IFCHR = 0o100000, 0o040000, 0o120000, 0o010000, 0o020000
ATTRIBUTES_FIELD = 0x6C78
MANY = 100_000
# U+1F600 in CESU-8: its UTF-16 surrogates D83D and DE00, three bytes each.
CESU_PAIR = b"\xed\xa0\xbd\xed\xb8\x80"
# U+0080, U+07FF, U+0800, U+D7FF, U+E000, U+FFFF, U+10000, U+10FFFF.
UTF8_EDGES = [b"\xc2\x80", b"\xdf\xbf", b"\xe0\xa0\x80", b"\xed\x9f\xbf", b"\xee\x80\x80", b"\xef\xbf\xbf",
              b"\xf0\x90\x80\x80", b"\xf4\x8f\xbf\xbf"]
# Byte sequences just outside well-formed UTF-8 (each in a name of its own).
NOT_UTF8 = {
    "a two-byte overlong form": b"\xc1\xbf",
    "a three-byte overlong form": b"\xe0\x9f\xbf",
    "a four-byte overlong form": b"\xf0\x8f\xbf\xbf",
    "a lone low surrogate": b"\xed\xb0\x80",
    "two high surrogates": b"\xed\xa0\x80\xed\xa0\x80",
    "a high surrogate before a character": b"\xed\xa0\x80\xe3\x81\x8b",
    "a cut sequence": b"\xe3\x81",
    "a lead byte past F4": b"\xf5\x80\x80\x80",
    "a continuation byte alone": b"\x80",
}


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
        # Well-formed UTF-8 comes through the reader's conversion as it
        # stands, composed or not; names without the flag always do.
        "utf-8 names kept as they stand": (build([Entry("données/é.txt".encode(), b"e", flags=FLAG_UTF8),
                                                  Entry("文件.txt".encode(), b"c", flags=FLAG_UTF8),
                                                  Entry("Größe ǅ.txt".encode(), b"g", flags=FLAG_UTF8),
                                                  Entry(b"cp437 \x82t\x82.txt", b"d")]), True),
        "utf-8 cyrillic name": (build([Entry("тест.txt".encode(), b"t", flags=FLAG_UTF8)]), True),
        "utf-8 kana name": (build([Entry("かな.txt".encode(), b"k", flags=FLAG_UTF8)]), True),
        "utf-8 decomposed names": (build([Entry("e\u0301t\u0301e\u0301.txt".encode(), b"e", flags=FLAG_UTF8),
                                          Entry("\u304b\u3099\u30cf\u309a.txt".encode(), b"k", flags=FLAG_UTF8),
                                          Entry("\u1112\u1161\u11ab.txt".encode(), b"h", flags=FLAG_UTF8),
                                          Entry("\U0001F600 \u4e00\U00010348".encode(), b"4", flags=FLAG_UTF8)]),
                                   True),
        # The first and last characters of each sequence length, and those
        # around the surrogates.
        "utf-8 at the ends of its ranges": (build([Entry(name + b".txt", name, flags=FLAG_UTF8)
                                                   for name in UTF8_EDGES]), True),
        # A character past U+FFFF as two surrogates of three bytes each.
        "utf-8 flag on a cesu-8 pair": (build([Entry(CESU_PAIR + b".txt", b"c", flags=FLAG_UTF8),
                                               Entry(b"\xed\xa0\x80\xed\xb0\x80 first", b"f", flags=FLAG_UTF8),
                                               Entry(b"\xed\xaf\xbf\xed\xbf\xbf last", b"l", flags=FLAG_UTF8)]),
                                        True),
        "extra fields with trailing bytes": (build([Entry(b"t", b"t", extra=field(0x5455, b"\x01abcd") + b"\x00\x07")]),
                                             True),
        # Padding: 1 to 3 bytes after the last field or in place of any,
        # zero or not, in either header (0015-zip-extra-field-padding.patch);
        # the fields before it are still read, the Zip64 sizes and the
        # Unicode Path name among them.
        "extra area of padding alone": (build([Entry(b"p1", b"1", extra=b"\x01"), Entry(b"p2", b"2", extra=b"\x00\x00"),
                                              Entry(b"p3", b"3", extra=b"ab\xff")]), True),
        "padding in one header only": (build([Entry(b"local", b"l", extra=b"", local_extra=b"\x07\x07"),
                                             Entry(b"central", b"c", extra=b"\x05", local_extra=b"")]), True),
        "time field padded": (build([Entry(b"t%d" % n, b"t", extra=field(0x5455, b"\x01abcd") + b"\xee" * n)
                                     for n in (1, 2, 3)]), True),
        "zip64 field padded": (build([Entry(b"z", b"zz", local_sizes=(zlib.crc32(b"zz"), 0xFFFFFFFF, 0xFFFFFFFF),
                                            extra=field(0x0001, struct.pack("<QQ", 2, 2)) + b"\x01\x02\x03")]), True),
        "unicode path field padded": (build([Entry(b"u.txt", b"u", extra=unicode_path(b"u.txt", b"u.txt") + b"\x09")]),
                                      True),
        "many entries": (many_entries_zip(), True),
        # Left to the reader's walk:
        "local headers out of central order": (build([Entry(b"first", b"1"), Entry(b"second", b"2")], listed=[1, 0]),
                                               False),
        "symbolic link": (build([Entry(b"link", b"target", host=UNIX, external=unix(S_IFLNK | 0o777)),
                                 Entry(b"target", b"t")]), False),
        "attributes in the local header": (build([Entry(b"x", b"x", extra=field(ATTRIBUTES_FIELD, b"\x00"))]), False),
        # The reader's conversion fails on these: the header read warns.
        "utf-8 flag on bytes that are not utf-8": (build([Entry(b"bad \xff.txt", b"b", flags=FLAG_UTF8)]), False),
        # The reader is handed the end record the check found: it no longer
        # searches for it in the last 16 KiB alone.
        "a comment longer than the reader's own search": (comment_over_16k, True),
        "utf-8 flag on an overlong form": (build([Entry(b"slash \xc0\xaf.txt", b"o", flags=FLAG_UTF8)]), False),
        "utf-8 flag on a lone surrogate": (build([Entry(CESU_PAIR[:3] + b".txt", b"s", flags=FLAG_UTF8)]), False),
        "utf-8 flag on a surrogate pair the wrong way round": (
            build([Entry(CESU_PAIR[3:] + CESU_PAIR[:3], b"s", flags=FLAG_UTF8)]), False),
        "utf-8 flag past U+10FFFF": (build([Entry(b"\xf4\x90\x80\x80.txt", b"m", flags=FLAG_UTF8)]), False),
        **{"utf-8 flag on " + what: (build([Entry(b"x " + bad + b" y", b"b", flags=FLAG_UTF8)]), False)
           for what, bad in NOT_UTF8.items()},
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
        # a UTF-8 flag over bytes that are not UTF-8, a CESU-8 pair
        # included.)
        for name, (path, complete) in self.files.items():
            if name in ("unsupported method", "encrypted", "symbolic link",
                        "utf-8 flag on a cesu-8 pair") or name.startswith("utf-8 flag") and not complete:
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
