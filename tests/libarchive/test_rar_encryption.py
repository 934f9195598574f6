"""The data of an encrypted RAR or RAR5 entry is refused, not handed out
(scripts/libarchive-patches/0004-rar-rar5-refuse-encrypted-entry-data.patch):
no passphrase is ever given, so the stored bytes are ciphertext. `cat`
ends with status 6 and writes nothing; `list` still lists the entry, and
the unencrypted entries beside it read as before. Every format says
"entry is encrypted" (tests/cli/test_encrypted.py)."""
import unittest

import fixtures
import rar_blocks
from fixtures import FLAG_ENCRYPTED, ZipMember
from quorvane_test import key, libarchive_samples, run, scratch_dir
from rar_blocks import RarEntry

REFUSED = b"archive read failed: entry is encrypted\n"
# Stand-ins for ciphertext: the writers encrypt nothing.
ENTRIES = [RarEntry(b"plain.txt", b"readable\n"),
           RarEntry(b"secret.txt", bytes(range(7, 71)), encrypted=True),
           RarEntry(b"after.txt", b"read after the secret\n")]


class EncryptedRarEntries(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_dir("rar-encrypted-")

    def test_stored_encrypted_entry_is_listed_and_refused(self):
        # RAR v4 marks it by a header flag, RAR5 by an encryption record.
        for fmt, build in (("RAR", rar_blocks.rar4_stored), ("RAR5", rar_blocks.rar5_stored)):
            path = self.dir / ("encrypted-%s.rar" % fmt)
            path.write_bytes(build(ENTRIES))
            with self.subTest(fmt):
                self.assertEqual(run("list", path), (0, b"".join(
                    b"F\t%d\t%s\n" % (len(e.data), key(e.name).encode()) for e in ENTRIES), b""))
                self.assertEqual(run("cat", path, key(b"secret.txt")), (6, b"", REFUSED))
                for entry in ENTRIES[::2]:
                    self.assertEqual(run("cat", path, key(entry.name)), (0, entry.data, b""))

    def test_libarchive_samples_with_encrypted_data(self):
        # RAR v4 entries compressed, then encrypted: the same refusal in
        # place of whatever the decompressor made of the ciphertext.
        samples = {p.name: p for p in libarchive_samples(
            ["test_read_format_rar_encryption_*.rar"], scratch_dir("rar-encrypted-samples-"))}
        cases = [("test_read_format_rar_encryption_data.rar", b"foo.txt", (6, b"", REFUSED)),
                 ("test_read_format_rar_encryption_data.rar", b"bar.txt", (6, b"", REFUSED)),
                 ("test_read_format_rar_encryption_partially.rar", b"foo.txt", (6, b"", REFUSED)),
                 ("test_read_format_rar_encryption_partially.rar", b"bar.txt",
                  (0, b"data of bar.txt\n", b""))]
        for name, entry, expected in cases:
            with self.subTest(name=name, entry=entry):
                self.assertEqual(run("cat", samples[name], key(entry)), expected)

    def test_zip_keeps_its_own_message(self):
        path = self.dir / "encrypted.zip"
        path.write_bytes(fixtures.build_zip([ZipMember(b"secret", b"data", flags=FLAG_ENCRYPTED)]))
        self.assertEqual(run("cat", path, key(b"secret")),
                         (6, b"", b"archive read failed: entry is encrypted\n"))


if __name__ == "__main__":
    unittest.main()
