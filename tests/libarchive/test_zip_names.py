"""A ZIP entry's listed name is the one other tools extract to
(scripts/libarchive-patches/0006-zip-local-and-central-names-agree.patch):
when the local header names an entry otherwise than the central directory
does (unzip, 7-Zip and Python's zipfile take the central name), the header
read fails. `list` ends there with status 6; `cat` cannot reach the entry
(or any after it) and ends with 8. Names are compared as bytes; an Info-ZIP
Unicode Path field stands for the name on either side when its checksum
matches. A backslash standing for a slash is refused before the patch is
reached: readers part on what it means (tests/layout)."""
import unittest
import zlib

import fixtures
from fixtures import ZipMember
from quorvane_test import key, run, scratch_dir

INCONSISTENT = b"archive list failed: Inconsistent name in local header and central directory\n"
# A name with a backslash and no slash: the archive reader takes the
# backslash for a separator, zipfile keeps it; the layout check refuses the
# whole archive before any entry.
BACKSLASH = b"entry name holds a backslash\n"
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
                if listed is BACKSLASH:
                    self.assertEqual(result, (6, b"", b"archive list failed: " + BACKSLASH))
                    self.assertEqual(run("cat", path, key(BEFORE.name)),
                                     (6, b"", b"archive read failed: " + BACKSLASH))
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


if __name__ == "__main__":
    unittest.main()
