"""A ZIP archive whose end record declares entries never lists as empty
(scripts/libarchive-patches/0005-zip-find-central-directory-or-fail.patch):
the reader finds the central directory where the Zip64 end records put it
(bytes before the archive corrected for, as they already were without
Zip64), or the listing fails. It never ends with status 0 and fewer
entries than the central directory holds. The layout check (tests/layout)
refuses the failing cases before the reader meets them."""
import unittest

import fixtures
from fixtures import DEFLATED, ZipMember
from quorvane_test import key, run, scratch_dir

MEMBERS = [ZipMember(b"first.txt", b"first entry\n"),
           ZipMember(b"second.txt", b"second entry " * 30, DEFLATED)]
LISTING = b"F\t12\tZmlyc3QudHh0\nF\t390\tc2Vjb25kLnR4dA==\n"
STUB = b"#!/bin/sh\necho a self-extracting stub stands here\nexit 0\n"


def deferred_offset(count, size, offset):
    """The classic end record of some writers: only the offset left to Zip64."""
    return count, size, 0xFFFFFFFF


def deferred_count(count, size, offset):
    return 0xFFFF, size, offset


def real_values(count, size, offset):
    return count, size, offset


def with_end_signature_in_directory() -> bytes:
    """Two central records, the second one's signature turned into an end
    record's: a reader that stops there hides the second entry."""
    parts = fixtures.zip_parts(MEMBERS)
    central = bytearray(parts.central)
    second = central.index(b"PK\x01\x02", 4)
    central[second:second + 4] = b"PK\x05\x06"
    return (parts.local + bytes(central)
            + fixtures.end_record(parts.records, len(parts.central), len(parts.local)))


def with_stray_byte() -> bytes:
    """One entry, and a byte between its central directory and end record."""
    parts = fixtures.zip_parts(MEMBERS[:1])
    return (parts.local + parts.central + b"X"
            + fixtures.end_record(parts.records, len(parts.central), len(parts.local)))


FOUND = [
    ("Zip64, a stub before it, the classic record deferring the offset",
     fixtures.build_zip64(MEMBERS, before=STUB, classic=deferred_offset)),
    ("Zip64, a stub before it, the classic record deferring everything",
     fixtures.build_zip64(MEMBERS, before=STUB)),
    ("Zip64 whose locator counts 0 volumes",
     fixtures.build_zip64(MEMBERS, locator_disks=0, classic=deferred_count)),
    ("Zip64 record too short to use, the classic record apart from the directory",
     fixtures.build_zip64(MEMBERS, record_size_field=40, classic=real_values)),
    ("Zip64, whole", fixtures.build_zip64(MEMBERS)),
    ("classic, a stub before it", STUB + fixtures.build_zip(MEMBERS)),
]

FAILED = [
    ("Zip64 with its first bytes gone",
     fixtures.build_zip64(MEMBERS, drop=10, classic=deferred_offset),
     b"central directory does not match its end record"),
    # Where the end record says, and one byte on, as zipfile would look.
    ("a stray byte before the end record", with_stray_byte(),
     b"central directory found at two offsets"),
    ("an end signature inside the central directory", with_end_signature_in_directory(),
     b"central directory does not match its end record"),
]


class CentralDirectory(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_dir("zip-central-")

    def test_found_wherever_the_end_records_put_it(self):
        for what, data in FOUND:
            with self.subTest(what):
                path = self.dir / "found.zip"
                path.write_bytes(data)
                self.assertEqual(run("list", path), (0, LISTING, b""))
                for member in MEMBERS:
                    self.assertEqual(run("cat", path, key(member.name)), (0, member.data, b""))

    def test_fails_where_entries_would_go_unlisted(self):
        for what, data, text in FAILED:
            with self.subTest(what):
                path = self.dir / "failed.zip"
                path.write_bytes(data)
                self.assertEqual(run("list", path),
                                 (6, b"", b"archive list failed: " + text + b"\n"))


if __name__ == "__main__":
    unittest.main()
