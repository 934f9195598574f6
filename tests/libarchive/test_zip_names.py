"""A ZIP entry's listed name is the one other tools extract to
(scripts/libarchive-patches/0006-zip-local-and-central-names-agree.patch):
when the local header names an entry otherwise than the central directory
does (unzip, 7-Zip and Python's zipfile take the central name), the header
read fails. `list` ends there with status 6; `cat` cannot reach the entry
(or any after it) and ends with 8. Names are compared as bytes; an Info-ZIP
Unicode Path field stands for the name on either side when its checksum
matches. A backslash standing for a slash, and a Unicode Path field that names an
entry with a plain ASCII header name otherwise, are refused before the
patch is reached: readers part on what they mean (tests/layout).

Names marked as Unicode are handed out as the archive stores them
(scripts/libarchive-patches/0013-names-keep-their-stored-bytes.patch): a
decomposed name (as macOS writes them) is not composed, and a CESU-8
surrogate pair is not rewritten, in a ZIP name with the UTF-8 flag, in a
Unicode Path field, in RAR5 and in both Unicode forms of RAR v4, as unzip,
7-Zip, zipfile and unar keep them; `cat` finds the entry by those bytes.
Bytes that are not UTF-8 still fail as before."""
import json
import os
import shutil
import subprocess
import unittest
import zlib

import fixtures
import rar_blocks
from fixtures import FLAG_UTF8, ZipMember
from quorvane_test import key, parse_listing, run, scratch_dir

INCONSISTENT = b"archive list failed: Inconsistent name in local header and central directory\n"
# A name with a backslash and no slash: the archive reader takes the
# backslash for a separator, zipfile keeps it; the layout check refuses the
# whole archive before any entry.
BACKSLASH = b"entry name holds a backslash\n"
# A Unicode Path field over a plain ASCII name that names the entry
# otherwise: unzip, 7-Zip and the archive reader take the field, zipfile
# and Java the header's name; refused whole, too.
UNICODE_PATH = b"Unicode Path field names the entry otherwise\n"
CAFE_CP437, CAFE_UTF8 = b"caf\x82", "café".encode()


def unicode_path(name: bytes, checksum_of: bytes) -> bytes:
    return fixtures.unicode_path_extra(name, checksum_of, crc=zlib.crc32(checksum_of))


def line(name: bytes, size: int) -> bytes:
    return b"F\t%d\t%s\n" % (size, key(name).encode())


BEFORE = ZipMember(b"before.txt", b"listed before\n")
# (what, the entry: local name and extra, central name and extra) -> lists
# with 0 and this name, or (None) fails at the entry, or (BACKSLASH) is
# refused whole.
CASES = [
    ("the same name", ZipMember(b"a.txt", b"x"), b"a.txt"),
    ("a slash where the central name has a backslash",
     ZipMember(b"dir/a.txt", b"x", central_name=b"dir\\a.txt"), BACKSLASH),
    ("Unicode Path fields on both sides",
     ZipMember(CAFE_CP437, b"x", extra=unicode_path(CAFE_UTF8, CAFE_CP437)), CAFE_UTF8),
    ("a stale Unicode Path field on both sides",
     ZipMember(CAFE_CP437, b"x", extra=unicode_path(CAFE_UTF8, b"other")), CAFE_CP437),
    ("the local name in UTF-8, the central one in a Unicode Path field",
     ZipMember(CAFE_UTF8, b"x", central_name=CAFE_CP437,
               central_extra=unicode_path(CAFE_UTF8, CAFE_CP437)), CAFE_UTF8),
    ("another central name", ZipMember(b"b", b"x", central_name=b"a"), None),
    ("a ../ central name", ZipMember(b"a.txt", b"x", central_name=b"../xt"), None),
    ("an absolute central name", ZipMember(b"passwd", b"x", central_name=b"/etc/passwd"), None),
    ("a backslash in the local name, a slash in the central one",
     ZipMember(b"..\\xt", b"x", central_name=b"../xt"), BACKSLASH),
    # (Over CP437 names: over a plain ASCII one, a field that names the
    # entry otherwise is refused whole, below.)
    ("a local Unicode Path field the central record lacks",
     ZipMember(CAFE_CP437, b"x", extra=unicode_path(b"b.txt", CAFE_CP437), central_extra=b""), None),
    ("a central Unicode Path field the local header lacks",
     ZipMember(CAFE_CP437, b"x", central_extra=unicode_path(b"../xt", CAFE_CP437)), None),
    ("a Unicode Path field over an ASCII name, naming it otherwise",
     ZipMember(b"invoice.pdf", b"x", extra=unicode_path(b"invoice.exe", b"invoice.pdf")), UNICODE_PATH),
    ("a Unicode Path field over an ASCII name, naming it as the header does",
     ZipMember(b"invoice.pdf", b"x", extra=unicode_path(b"invoice.pdf", b"invoice.pdf")), b"invoice.pdf"),
]


class LocalAndCentralNames(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_dir("zip-names-")

    def test_listed_only_under_the_central_name(self):
        for what, member, listed in CASES:
            with self.subTest(what):
                path = self.dir / "names.zip"
                path.write_bytes(fixtures.build_zip([BEFORE, member, ZipMember(b"after.txt", b"y")]))
                result = run("list", path)
                if listed in (BACKSLASH, UNICODE_PATH):
                    self.assertEqual(result, (6, b"", b"archive list failed: " + listed))
                    self.assertEqual(run("cat", path, key(BEFORE.name)),
                                     (6, b"", b"archive read failed: " + listed))
                    continue
                if listed is not None:
                    self.assertEqual(result, (0, line(BEFORE.name, len(BEFORE.data))
                                              + line(listed, 1) + line(b"after.txt", 1), b""))
                    self.assertEqual(run("cat", path, key(listed)), (0, b"x", b""))
                    continue
                self.assertEqual(result, (6, line(BEFORE.name, len(BEFORE.data)), INCONSISTENT))
                self.assertEqual(run("cat", path, key(BEFORE.name)), (0, BEFORE.data, b""))
                for name in (member.name, member.central_name or member.name, b"after.txt"):
                    self.assertEqual(run("cat", path, key(name)), (8, b"", b"entry not found\n"))


# U+1F600 as CESU-8 writes it: its two UTF-16 surrogates, three bytes each.
CESU_PAIR = b"\xed\xa0\xbd\xed\xb8\x80"
# (what, the name's characters or, for CESU-8, its bytes). One form of each
# name per archive: a composed twin would be a second name for one path.
STORED_NAMES = [
    ("decomposed Latin", "re\u0301sume\u0301/cafe\u0301.txt"),
    ("kana with a voiced sound mark", "\u304b\u3099\u30cf\u309a.txt"),
    ("Hangul jamo", "\u1112\u1161\u11ab\u1100\u1173\u11af.txt"),
    ("a CESU-8 surrogate pair", CESU_PAIR + b" smile.txt"),
]
UNIX_FILE = 0o100644  # made on Unix: unzip then lists the bytes as stored


def stored(name) -> bytes:
    return name if isinstance(name, bytes) else name.encode()


def zip_flagged(name) -> bytes:
    return fixtures.build_zip([ZipMember(stored(name), b"data", flags=FLAG_UTF8, mode=UNIX_FILE)])


def zip_unicode_path(name) -> bytes:
    # Over the name's CP437 reading as a writer without UTF-8 leaves it.
    header = b"name \x82.txt"
    return fixtures.build_zip([ZipMember(header, b"data", mode=UNIX_FILE,
                                         extra=fixtures.unicode_path_extra(stored(name), header))])


def rar5(name) -> bytes:
    return rar_blocks.rar5_stored([rar_blocks.RarEntry(stored(name), b"data")])


def rar4(name_field: bytes) -> bytes:
    return rar_blocks.rar4_archive([rar_blocks.rar4_file(name_field, b"data", 4, rar_blocks.RAR4_METHOD_STORE,
                                                         zlib.crc32(b"data"), rar_blocks.RAR4_FLAG_UNICODE)])


def rar4_utf8(name) -> bytes:
    return rar4(stored(name))


def rar4_encoded(name) -> bytes:
    return rar4(rar_blocks.rar4_unicode_name(b"name.txt", name))


UTF8 = dict(os.environ, LC_ALL="C.UTF-8")


def zipfile_names(path):
    import zipfile
    with zipfile.ZipFile(path) as z:
        return [i.orig_filename.encode() for i in z.infolist()]


def unzip_names(path):
    out = subprocess.run(["unzip", "-Z1", str(path)], stdout=subprocess.PIPE, env=UTF8, check=True).stdout
    return out.split(b"\n")[:-1]


def seven_zip_names(path):
    out = subprocess.run(["7zz", "l", "-slt", str(path)], stdout=subprocess.PIPE, env=UTF8, check=True).stdout
    entries = out.split(b"\n----------\n", 1)[1]
    return [line[len(b"Path = "):] for line in entries.split(b"\n") if line.startswith(b"Path = ")]


def lsar_names(path):
    out = subprocess.run(["lsar", "-j", str(path)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         check=True).stdout
    return [e["XADFileName"].encode("utf-8", "surrogateescape") for e in json.loads(out)["lsarContents"]]


# (container, its writer, whether it can hold CESU-8 bytes, the other
# readers that list what it stores, each with the tool it needs, and
# whether it reads CESU-8 names as stored). zipfile ignores the Unicode
# Path field; it and 7-Zip cannot decode CESU-8; lsar escapes it; lsar does
# not read these RAR5 archives at all.
CONTAINERS = [
    ("ZIP with the UTF-8 flag", "names.zip", zip_flagged, True,
     [(zipfile_names, None, False), (unzip_names, "unzip", True), (seven_zip_names, "7zz", False)]),
    ("ZIP Unicode Path field", "names.zip", zip_unicode_path, True,
     [(unzip_names, "unzip", True), (seven_zip_names, "7zz", False)]),
    ("RAR5", "names.rar", rar5, True, []),
    ("RAR v4 Unicode name in UTF-8", "names.rar", rar4_utf8, True, [(lsar_names, "lsar", False)]),
    ("RAR v4 Unicode name in RAR's encoding", "names.rar", rar4_encoded, False, [(lsar_names, "lsar", False)]),
]


class StoredNames(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_dir("stored-names-")

    def test_listed_as_stored_and_read_by_those_bytes(self):
        for container, file_name, write, holds_cesu, readers in CONTAINERS:
            for what, name in STORED_NAMES:
                if isinstance(name, bytes) and not holds_cesu:
                    continue
                with self.subTest(container=container, name=what):
                    path = self.dir / file_name
                    path.write_bytes(write(name))
                    result = run("list", path)
                    self.assertEqual((result.status, result.stderr), (0, b""))
                    lines = parse_listing(result.stdout)
                    self.assertEqual([(l.type, l.size, l.name) for l in lines], [("F", 4, stored(name))])
                    self.assertEqual(run("cat", path, key(stored(name))), (0, b"data", b""))
                    for reader, tool, reads_cesu in readers:
                        if (tool is not None and shutil.which(tool) is None
                                or isinstance(name, bytes) and not reads_cesu):
                            continue
                        self.assertEqual(reader(path), [stored(name)], reader.__name__)

    def test_the_composed_form_finds_nothing(self):
        # The key of what the unpatched reader listed names no entry.
        for container, file_name, write, _, _ in CONTAINERS:
            with self.subTest(container):
                path = self.dir / file_name
                path.write_bytes(write(STORED_NAMES[0][1]))
                self.assertEqual(run("cat", path, key("résumé/café.txt".encode())),
                                 (8, b"", b"entry not found\n"))

    def test_what_is_not_utf8_still_fails(self):
        # A lone surrogate, an overlong slash, a byte that starts nothing:
        # behind the UTF-8 flag the header read warns, in a Unicode Path
        # field or a RAR5 name the entry has no name (status 3).
        warned = b"archive list failed: Pathname cannot be converted from UTF-8 to current locale.\n"
        for bad in (CESU_PAIR[:3] + b".txt", CESU_PAIR[3:] + CESU_PAIR[:3], b"\xc0\xaf.txt", b"\xff.txt"):
            with self.subTest(bad):
                path = self.dir / "bad.zip"
                path.write_bytes(zip_flagged(bad))
                self.assertEqual(run("list", path), (6, b"", warned))
                path.write_bytes(zip_unicode_path(bad))
                self.assertEqual(run("list", path), (3, b"", b""))
                path = self.dir / "bad.rar"
                path.write_bytes(rar5(bad))
                self.assertEqual(run("list", path), (3, b"", b""))
                path.write_bytes(rar4_utf8(bad))
                self.assertEqual(run("list", path), (6, b"", warned))

    def test_lone_surrogates_in_rar_encoding_still_fail(self):
        warned = b"archive list failed: Pathname cannot be converted from UTF-16BE to current locale.\n"
        for text in ("\ud800x.txt", "\udc00\ud800.txt", "x\udfff"):
            with self.subTest(text.encode("utf-16-be", "surrogatepass").hex()):
                path = self.dir / "bad.rar"
                path.write_bytes(rar4_encoded(text))
                self.assertEqual(run("list", path), (6, b"", warned))


if __name__ == "__main__":
    unittest.main()
