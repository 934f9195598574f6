"""Encrypted is an outcome of its own: whatever the format, an entry whose
data is encrypted fails with "entry is encrypted" (`cat` status 6, `dump`
"!entry is encrypted" and status 9), and an archive whose headers are
encrypted with "archive headers are encrypted" (`list` and `dump` status
6; `cat` finds no entry, status 8, as before). The Python client raises
EncryptedEntryError and EncryptedArchiveError for them."""
import io
import pathlib
import struct
import sys
import unittest
import zlib

import fixtures
import rar_blocks
from fixtures import FLAG_ENCRYPTED, ZipMember
from layout_fixtures import Entry, build
from quorvane_test import BIN, key, run, scratch_dir
from rar_blocks import RarEntry

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "clients" / "python"))
import quorvane  # noqa: E402  (the client, from the source tree)

PLAIN = b"plain.txt"
SECRET = b"secret.txt"
WINZIP_AES = 99


def zip_aes() -> bytes:
    """A WinZip AES-256 entry beside a plain one: the AES extra field, salt,
    password check, 'ciphertext' and authentication code."""
    extra = struct.pack("<HHH2sBH", 0x9901, 7, 2, b"AE", 3, 8)
    payload = bytes(16) + b"\x01\x02" + b"ciphertext bytes" + bytes(10)
    return build([Entry(PLAIN, b"readable\n"),
                  Entry(SECRET, b"x" * 16, WINZIP_AES, flags=1, extra=extra, payload=payload)])


def rar4_encrypted_headers() -> bytes:
    return (rar_blocks.RAR4_SIGNATURE + rar_blocks.rar4_block(rar_blocks.RAR4_MAIN_HEAD, 0x0080, bytes(6))
            + bytes(range(200)))


def rar5_encrypted_headers() -> bytes:
    """An archive encryption header (AES-256, a KDF count of 15, a salt)
    before anything else: all that follows is encrypted."""
    v = rar_blocks.vint
    return (rar_blocks.RAR5_SIGNATURE
            + rar_blocks.rar5_block(v(4) + v(0) + v(0) + v(0) + bytes([15]) + bytes(16))
            + bytes(range(200)))


SECRET_DATA = bytes(range(7, 71))
DATA_CASES = [
    ("ZIP, traditional encryption", fixtures.build_zip(
        [ZipMember(PLAIN, b"readable\n"), ZipMember(SECRET, b"secret\n", flags=FLAG_ENCRYPTED)])),
    ("ZIP, WinZip AES", zip_aes()),
    ("RAR v4 data", rar_blocks.rar4_stored([RarEntry(PLAIN, b"readable\n"),
                                            RarEntry(SECRET, SECRET_DATA, encrypted=True)])),
    ("RAR5 data", rar_blocks.rar5_stored([RarEntry(PLAIN, b"readable\n"),
                                          RarEntry(SECRET, SECRET_DATA, encrypted=True)])),
]
HEADER_CASES = [
    ("RAR v4 headers", rar4_encrypted_headers()),
    ("RAR5 headers", rar5_encrypted_headers()),
]


class Encrypted(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_dir("encrypted-")

    def test_encrypted_data(self):
        for what, data in DATA_CASES:
            with self.subTest(what):
                path = self.dir / "data"
                path.write_bytes(data)
                listed = run("list", path)
                self.assertEqual((listed.status, listed.stderr), (0, b""))
                self.assertEqual(run("cat", path, key(SECRET)),
                                 (6, b"", b"archive read failed: entry is encrypted\n"))
                self.assertEqual(run("cat", path, key(PLAIN)).status, 0)
                dumped = run("dump", path)
                self.assertEqual((dumped.status, dumped.stderr), (9, b""))
                self.assertIn(b"\t" + key(SECRET).encode() + b"\n!entry is encrypted\n", dumped.stdout)

                with self.assertRaises(quorvane.EncryptedEntryError) as caught:
                    quorvane.read_entry(path, SECRET, io.BytesIO(), binary=BIN)
                self.assertIsInstance(caught.exception, quorvane.ArchiveReadError)
                self.assertEqual(caught.exception.status, 6)
                errors = {}
                with quorvane.dump_entries(path, binary=BIN) as entries:
                    for entry in entries:
                        try:
                            entry.read()
                            errors[entry.name] = None
                        except quorvane.EntryDataError as error:
                            errors[entry.name] = error
                self.assertIsInstance(errors[SECRET], quorvane.EncryptedEntryError)
                self.assertIsInstance(errors[SECRET], quorvane.EntryDataError)
                self.assertIsNone(errors[PLAIN])

    def test_encrypted_headers(self):
        for what, data in HEADER_CASES:
            with self.subTest(what):
                path = self.dir / "headers"
                path.write_bytes(data)
                refused = (6, b"", b"archive list failed: archive headers are encrypted\n")
                self.assertEqual(run("list", path), refused)
                self.assertEqual(run("dump", path), refused)
                self.assertEqual(run("cat", path, key(SECRET)), (8, b"", b"entry not found\n"))
                for command in (quorvane.list_entries, self.dump_all):
                    with self.assertRaises(quorvane.EncryptedArchiveError) as caught:
                        command(path, binary=BIN)
                    self.assertIsInstance(caught.exception, quorvane.ArchiveReadError)

    @staticmethod
    def dump_all(path, binary):
        with quorvane.dump_entries(path, binary=binary) as entries:
            for _ in entries:
                pass

    def test_a_damaged_entry_is_not_called_encrypted(self):
        data = bytearray(fixtures.build_zip([ZipMember(PLAIN, b"readable\n" * 50, fixtures.DEFLATED)]))
        data[40] ^= 0xFF  # inside the deflated data
        path = self.dir / "damaged.zip"
        path.write_bytes(bytes(data))
        fetched = run("cat", path, key(PLAIN))
        self.assertEqual(fetched.status, 6)
        self.assertNotIn(b"encrypted", fetched.stderr)
        with self.assertRaises(quorvane.ArchiveReadError) as caught:
            quorvane.read_entry(path, PLAIN, io.BytesIO(), binary=BIN)
        self.assertNotIsInstance(caught.exception, quorvane.EncryptedEntryError)


if __name__ == "__main__":
    unittest.main()
