"""The layout check: a file is read only when every common reader would see
the same entries in it; otherwise `list`, `dump` and `cat` refuse it with
status 6 and one fixed text, before any entry.

Each refused construction is one the readers part on (a second archive
before or after the first, a record hidden in a comment, a volume of a
set, entries that share bytes, a local header that says otherwise than its
central record, an entry that is a file to some and a directory to others,
a name they spell differently). Each accepted one is a layout every reader
agrees on, and its listing is Python's zipfile's, entry for entry."""
import shutil
import subprocess
import struct
import unittest
import zipfile
import zlib

import rar_blocks
import fixtures
from fixtures import ZipMember, build_zip
from layout_fixtures import (DEFLATED, FLAG_DESCRIPTOR, FLAG_UTF8, STORED, UNIX, Entry, build, end_record,
                             python_zip, unicode_path)
from quorvane_test import key, libarchive_samples, parse_listing, run, scratch_dir
from rar_blocks import RarEntry

TWO_END_RECORDS = b"more than one end of central directory record"
NO_END_RECORD = b"no end of central directory record"
ZIP64_DISAGREES = b"Zip64 end records disagree"
VOLUME = b"archive is one volume of several"
STRAY = b"bytes outside the entries hold archive records"
OVERLAP = b"entries overlap each other or the central directory"
LOCAL_DISAGREES = b"local header disagrees with central directory"
DESCRIPTOR_DISAGREES = b"data descriptor disagrees with central directory"
DIRECTORY_DATA = b"directory entry carries data"
TYPE_DISAGREES = b"entry name and attributes disagree on its type"
NAME_NUL = b"entry name holds a NUL byte"
NAME_BACKSLASH = b"entry name holds a backslash"
UNICODE_PATH = b"Unicode Path field names the entry otherwise"
AFTER_END = b"data after the end of the archive"
BAD_DIRECTORY = b"central directory does not match its end record"

A = python_zip([("evil.exe", b"MZ this is what 7-Zip extracts\n")])
B = python_zip([("readme.txt", b"all is well\n"), ("more.txt", b"and more\n")])
C = python_zip([("third.txt", b"the third archive in the row\n" * 3)])
RAR4 = rar_blocks.rar4_stored([RarEntry(b"in-rar.txt", b"a RAR entry\n")])
RAR5 = rar_blocks.rar5_stored([RarEntry(b"in-rar5.txt", b"a RAR5 entry\n")])
STUB = b"#!/bin/sh\necho a self-extracting stub stands here\nexit 0\n" + bytes(200)
ONE = Entry(b"one.txt", b"first entry\n")
TWO = Entry(b"two.txt", b"second entry, deflated " * 20, DEFLATED)
DOS_DIRECTORY = 0x10
UNIX_DIRECTORY, UNIX_FILE = 0o40755 << 16, 0o100644 << 16


def ascii_with_unicode_path(field_name: bytes) -> bytes:
    """invoice.pdf, made on Unix, with a documented Unicode Path field
    (version 1, the header name's CRC-32) naming it `field_name`."""
    return build([Entry(b"invoice.pdf", b"%PDF-1.4\n", host=UNIX, external=UNIX_FILE,
                        extra=unicode_path(field_name, b"invoice.pdf"))])


def with_comment(archive: bytes, comment: bytes) -> bytes:
    """`archive` (no comment of its own) with `comment` after its end record."""
    return archive[:-2] + struct.pack("<H", len(comment)) + comment


def end_record_in_comment() -> bytes:
    """B, whose comment is an end record of an empty archive: readers that
    take the last end record see no entries, unzip and 7-Zip see B's."""
    return with_comment(B, end_record(0, 0, 0))


def locator_in_comment() -> bytes:
    return with_comment(B, struct.pack("<IIQI", 0x07064B50, 0, 0, 1))


def zip64_locator_astray() -> bytes:
    """Zip64 end records whose locator points at another Zip64 record (a
    copy, in a stub before the archive) than the one right before it."""
    zip64 = fixtures.build_zip64([ZipMember(b"big.txt", b"zip64 entry\n")])
    record = zip64.rindex(b"PK\x06\x06")
    whole = bytearray(zip64[record:record + 56] + zip64)
    locator = whole.rindex(b"PK\x06\x07")
    struct.pack_into("<Q", whole, locator + 8, 0)
    return bytes(whole)


def rar4_volume() -> bytes:
    """A RAR v4 archive whose main header says it is a volume of a set."""
    whole = bytearray(RAR4)
    main = len(rar_blocks.RAR4_SIGNATURE)
    body = whole[main + 2:main + 13]
    body[1:3] = struct.pack("<H", 0x0001)
    whole[main:main + 13] = struct.pack("<H", zlib.crc32(bytes(body)) & 0xFFFF) + bytes(body)
    return bytes(whole)


def rar5_volume() -> bytes:
    main = rar_blocks.rar5_block(rar_blocks.vint(1) + rar_blocks.vint(0) + rar_blocks.vint(1))
    return rar_blocks.RAR5_SIGNATURE + main + RAR5[len(rar_blocks.RAR5_SIGNATURE) + len(main):]


def rar5_end_over(second: bytes) -> bytes:
    """RAR5, its end block with a data area over `second`: no reader reads
    that area, so `second` follows the archive."""
    archive = RAR5[:-len(rar_blocks.rar5_block(rar_blocks.vint(5) + rar_blocks.vint(0) + rar_blocks.vint(0)))]
    end = rar_blocks.rar5_block(rar_blocks.vint(5) + rar_blocks.vint(rar_blocks.RAR5_HAS_DATA)
                                + rar_blocks.vint(len(second)) + rar_blocks.vint(0))
    return archive + end + second


def stray_local_header_between() -> bytes:
    hidden = Entry(b"hidden.exe", b"only a streaming reader lists this\n")
    return build([ONE, hidden, TWO], listed=[0, 2])


def data_into_the_directory() -> bytes:
    """A central and local compressed size 40 bytes longer than the data."""
    payload = ONE.data
    longer = (zlib.crc32(payload), len(payload) + 40, len(payload))
    return build([ONE._replace(local_sizes=longer, central_compressed=len(payload) + 40), TWO])


# (what, file, text): list and dump fail with "archive list failed: text",
# cat with "archive read failed: text", all with status 6 and no entry.
REFUSED = [
    # One archive per file.
    ("two ZIP archives in a row", A + B, STRAY),
    ("the same two the other way round", B + A, STRAY),
    ("three ZIP archives in a row", A + B + C, STRAY),
    ("a RAR archive, then a ZIP archive", RAR4 + B, STRAY),
    ("a RAR5 archive, then a ZIP archive", RAR5 + B, STRAY),
    ("a ZIP archive, then a RAR archive", B + RAR4, STRAY),
    ("a RAR archive, then another", RAR4 + RAR4, AFTER_END),
    ("a RAR5 archive, then another", RAR5 + RAR5, AFTER_END),
    ("a RAR archive, then other bytes", RAR4 + b"trailing words", AFTER_END),
    ("a RAR5 archive whose end block's data area covers another", rar5_end_over(RAR5), AFTER_END),
    ("an end record in the comment", end_record_in_comment(), TWO_END_RECORDS),
    ("a Zip64 locator in the comment", locator_in_comment(), STRAY),
    ("a Zip64 locator that points at another record", zip64_locator_astray(), ZIP64_DISAGREES),
    ("a local header after the last entry", build([ONE, TWO], listed=[0]), STRAY),
    ("no end record", build_zip([ZipMember(b"a", b"aaa")], central_directory=False), NO_END_RECORD),
    ("a ZIP volume (disk 1)", build([ONE], disk=1), VOLUME),
    ("a RAR volume", rar4_volume(), VOLUME),
    ("a RAR5 volume", rar5_volume(), VOLUME),
    # Every byte read once.
    ("two central records for one local header", build([ONE, TWO], central_copies=2), OVERLAP),
    ("a local header between entries that no record lists", stray_local_header_between(), STRAY),
    ("data that runs into the central directory", data_into_the_directory(), OVERLAP),
    # The local header agrees with its central record.
    ("local sizes 0 where the central record has 12",
     build([ONE._replace(local_sizes=(0, 0, 0))]), LOCAL_DISAGREES),
    ("another method in the local header", build([TWO._replace(local_method=STORED)]), LOCAL_DISAGREES),
    ("the encryption flag in the local header only", build([ONE._replace(local_flags=1)]), LOCAL_DISAGREES),
    ("the descriptor flag in the central record only",
     build([ONE._replace(flags=FLAG_DESCRIPTOR, local_flags=0)]), LOCAL_DISAGREES),
    ("a data descriptor with another CRC-32",
     build([ONE._replace(flags=FLAG_DESCRIPTOR, local_sizes=(0, 0, 0),
                         descriptor=struct.pack("<IIII", 0x08074B50, 1, 12, 12))]), DESCRIPTOR_DISAGREES),
    # One type and one name per entry.
    ("a directory name with data", build([Entry(b"test/", b"eight b.")]), DIRECTORY_DATA),
    ("a DOS name ending in a backslash", build([Entry(b"test\\", b"data")]), NAME_BACKSLASH),
    ("a Unix name with a backslash", build([Entry(b"a\\b", b"data", host=UNIX, external=UNIX_FILE)]),
     NAME_BACKSLASH),
    ("a file name with the MS-DOS directory attribute",
     build([Entry(b"test", b"data", external=DOS_DIRECTORY)]), TYPE_DISAGREES),
    ("a file name with a Unix directory mode",
     build([Entry(b"test", b"data", host=UNIX, external=UNIX_DIRECTORY)]), TYPE_DISAGREES),
    ("a NUL byte in a name", build([Entry(b"evil.exe\x00.txt", b"data")]), NAME_NUL),
    ("a Unicode Path field of version 2",
     build([Entry(b"a.txt", b"data", extra=unicode_path(b"b.exe", b"a.txt", version=2))]), UNICODE_PATH),
    ("a Unicode Path field beside the UTF-8 flag",
     build([Entry(b"a.txt", b"data", flags=FLAG_UTF8, extra=unicode_path(b"b.exe", b"a.txt"))]),
     UNICODE_PATH),
    # unzip, 7-Zip and the archive reader take the field, zipfile and Java
    # the header's name, which reads the same in every character set
    # (test_unicode_path_over_an_ascii_name).
    ("a Unicode Path field over a plain ASCII name", ascii_with_unicode_path(b"invoice.exe"), UNICODE_PATH),
]


def nested_zip_last() -> bytes:
    """An archive whose last entry is a stored ZIP: its end record lies in
    the tail the readers search, before the outer one."""
    return python_zip([("a.txt", b"outer\n"), ("inner.zip", B)], compression=zipfile.ZIP_STORED)


def windows_like() -> bytes:
    """As the Windows shell writes: MS-DOS host, directories with their
    attribute and a trailing slash, no Unix mode."""
    return build([Entry(b"folder/", external=DOS_DIRECTORY),
                  Entry(b"folder/notes.txt", b"notes\r\n", external=0x20),
                  Entry(b"folder/big.txt", b"text " * 300, DEFLATED, external=0x20)])


def unix_made() -> bytes:
    return build([Entry(b"dir/", host=UNIX, external=UNIX_DIRECTORY | DOS_DIRECTORY),
                  Entry(b"dir/run.sh", b"#!/bin/sh\n", host=UNIX, external=UNIX_FILE)])


# (what, file): every reader sees the same entries; the listing is zipfile's.
ACCEPTED = [
    ("Python's zipfile, deflated, with a comment", python_zip(
        [("a.txt", b"alpha\n"), ("d/b.txt", b"beta\n" * 100)], comment=b"PKZIP? no: a comment")),
    ("Python's zipfile, Zip64 extra fields", python_zip([("z.txt", b"zip64\n")], force_zip64=True)),
    ("Zip64 end records", fixtures.build_zip64([ZipMember(b"z.txt", b"zip64\n"), ZipMember(b"y.txt", b"y")])),
    ("Zip64 end records after a stub", fixtures.build_zip64([ZipMember(b"z.txt", b"zip64\n")], before=STUB)),
    ("Python's zipfile, data descriptors", python_zip(
        [("s1.txt", b"streamed one\n" * 30), ("s2.txt", b"streamed two\n")], streamed=True)),
    ("an empty archive", python_zip([])),
    ("a stub before the archive", STUB + B),
    ("zero padding after the archive", B + bytes(512)),
    ("a stored ZIP as the last entry", nested_zip_last()),
    ("Windows-like: MS-DOS attributes", windows_like()),
    ("Unix-made: modes and a directory", unix_made()),
    ("a Unicode Path field in its documented form",
     build([Entry(b"caf\x82.txt", b"x", extra=unicode_path("café.txt".encode(), b"caf\x82.txt"))])),
    ("a Unicode Path field naming a plain ASCII name as its header does",
     ascii_with_unicode_path(b"invoice.pdf")),
]

ACCEPTED_RAR = [
    ("a RAR archive", RAR4, [b"in-rar.txt"]),
    ("a RAR5 archive", RAR5, [b"in-rar5.txt"]),
    ("a RAR archive and zero padding", RAR4 + bytes(100), [b"in-rar.txt"]),
    ("a RAR5 archive and zero padding", RAR5 + bytes(100), [b"in-rar5.txt"]),
]


class ArchiveLayout(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_dir("layout-")

    def test_refused_before_any_entry(self):
        for what, data, text in REFUSED:
            with self.subTest(what):
                path = self.dir / "refused"
                path.write_bytes(data)
                self.assertEqual(run("list", path), (6, b"", b"archive list failed: " + text + b"\n"))
                self.assertEqual(run("dump", path), (6, b"", b"archive list failed: " + text + b"\n"))
                self.assertEqual(run("cat", path, key(b"readme.txt")),
                                 (6, b"", b"archive read failed: " + text + b"\n"))

    def test_layouts_every_reader_agrees_on(self):
        for what, data in ACCEPTED:
            with self.subTest(what):
                path = self.dir / "accepted.zip"
                path.write_bytes(data)
                listed = run("list", path)
                self.assertEqual((listed.status, listed.stderr), (0, b""))
                with zipfile.ZipFile(path) as z:
                    infos = z.infolist()
                    lines = parse_listing(listed.stdout)
                    self.assertEqual(len(lines), len(infos))
                    for line, info in zip(lines, infos):
                        # The stored bytes, or the same characters in UTF-8.
                        stored = info.orig_filename.encode("utf-8" if info.flag_bits & FLAG_UTF8 else "cp437")
                        self.assertIn(line.name, (stored, info.orig_filename.encode()))
                        self.assertEqual(line.type, "D" if info.is_dir() else "F")
                        if line.type == "F":
                            self.assertEqual(run("cat", path, line.key), (0, z.read(info), b""))
                self.assertEqual(run("dump", path).status, 0)

    def test_unicode_path_over_an_ascii_name(self):
        # The refused file: zipfile lists the header's name, unzip the
        # field's. Its twin, whose field repeats the header's name: both
        # list that, and so does the program.
        refused, twin = self.dir / "unicode-path.zip", self.dir / "unicode-path-twin.zip"
        refused.write_bytes(ascii_with_unicode_path(b"invoice.exe"))
        twin.write_bytes(ascii_with_unicode_path(b"invoice.pdf"))
        for path, zipfile_reads, unzip_reads in ((refused, b"invoice.pdf", b"invoice.exe"),
                                                 (twin, b"invoice.pdf", b"invoice.pdf")):
            with self.subTest(path.name):
                with zipfile.ZipFile(path) as z:
                    self.assertEqual([i.filename.encode() for i in z.infolist()], [zipfile_reads])
                if shutil.which("unzip") is not None:
                    listed = subprocess.run(["unzip", "-Z1", str(path)], stdout=subprocess.PIPE, check=True)
                    self.assertEqual(listed.stdout, unzip_reads + b"\n")
        self.assertEqual(run("list", refused), (6, b"", b"archive list failed: " + UNICODE_PATH + b"\n"))
        for name in (b"invoice.pdf", b"invoice.exe"):
            self.assertEqual(run("cat", refused, key(name)), (6, b"", b"archive read failed: " + UNICODE_PATH + b"\n"))
        self.assertEqual(run("list", twin), (0, b"F\t9\t%s\n" % key(b"invoice.pdf").encode(), b""))
        self.assertEqual(run("cat", twin, key(b"invoice.pdf")), (0, b"%PDF-1.4\n", b""))

    def test_rar_layouts_every_reader_agrees_on(self):
        for what, data, names in ACCEPTED_RAR:
            with self.subTest(what):
                path = self.dir / "accepted.rar"
                path.write_bytes(data)
                listed = run("list", path)
                self.assertEqual((listed.status, [line.name for line in parse_listing(listed.stdout)],
                                  listed.stderr), (0, names, b""))

    def test_encrypted_directory_holds_no_data(self):
        # Its encryption header is all it stores.
        path = self.dir / "encrypted.zip"
        path.write_bytes(build([Entry(b"dir/", flags=1, external=DOS_DIRECTORY),
                                Entry(b"dir/secret.txt", b"secret", flags=1)]))
        listed = run("list", path)
        self.assertEqual((listed.status, [(line.type, line.name) for line in parse_listing(listed.stdout)]),
                         (0, [("D", b"dir/"), ("F", b"dir/secret.txt")]))

    def test_info_zip_layouts(self):
        """Info-ZIP's zip: a plain archive, forced Zip64 records, and a
        self-extractor whose offsets `zip -A` adjusted to the stub."""
        if shutil.which("zip") is None:
            self.skipTest("Info-ZIP's zip is not installed")
        tree = self.dir / "tree"
        (tree / "sub").mkdir(parents=True, exist_ok=True)
        (tree / "sub" / "a.txt").write_bytes(b"alpha\n" * 50)
        (tree / "b.bin").write_bytes(bytes(range(256)) * 8)
        plain, forced, sfx = self.dir / "plain.zip", self.dir / "forced.zip", self.dir / "sfx.zip"
        for path in (plain, forced, sfx):
            path.unlink(missing_ok=True)
        subprocess.run(["zip", "-q", "-r", "-X", str(plain), "."], cwd=tree, check=True)
        subprocess.run(["zip", "-q", "-fz", str(forced), "b.bin", "sub/a.txt"], cwd=tree, check=True)
        sfx.write_bytes(STUB + plain.read_bytes())
        subprocess.run(["zip", "-q", "-A", str(sfx)], check=True)
        for path in (plain, forced, sfx):
            with self.subTest(path.name):
                listed = run("list", path)
                self.assertEqual((listed.status, listed.stderr), (0, b""))
                with zipfile.ZipFile(path) as z:
                    self.assertEqual([line.name for line in parse_listing(listed.stdout)],
                                     [i.filename.encode() for i in z.infolist()])

    def test_volumes_of_libarchive_samples(self):
        samples = libarchive_samples(["test_read_format_rar5_multiarchive.part0*.rar",
                                      "test_rar_multivolume_single_file.part*.rar"],
                                     self.dir / "samples")
        self.assertGreaterEqual(len(samples), 4)
        for path in samples:
            with self.subTest(path.name):
                self.assertEqual(run("list", path), (6, b"", b"archive list failed: " + VOLUME + b"\n"))


if __name__ == "__main__":
    unittest.main()
