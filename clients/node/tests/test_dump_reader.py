"""The Node.js dump reader (clients/node/quorvane-dump.js) against the
program: every entry it reads holds `cat`'s bytes, an entry that fails
carries `cat`'s message, and output that breaks the framing is an error,
not a shorter archive."""
import base64
import json
import os
import pathlib
import random
import shutil
import stat
import subprocess
import unittest
import zipfile

import rar_blocks
from fixtures import FLAG_ENCRYPTED, ZipMember, build_zip
from quorvane_test import BIN, run, scratch_dir
from rar_blocks import RarEntry

READER = pathlib.Path(__file__).resolve().parents[1] / "quorvane-dump.js"
NODE = shutil.which("node") or shutil.which("nodejs")


def read_with_node(archive, binary=BIN):
    proc = subprocess.run([NODE, str(READER), "--binary", str(binary), str(archive)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    return proc.returncode, [json.loads(line) for line in proc.stdout.splitlines()], proc.stderr


@unittest.skipIf(NODE is None, "Node.js is not installed")
class NodeDumpReader(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_dir("node-dump-")
        big = random.Random(3).randbytes(200_000)  # four chunks, the last short
        with zipfile.ZipFile(cls.dir / "mixed.zip", "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("docs/", b"")
            z.writestr("docs/a.txt", b"alpha\n" * 100)
            z.writestr("big.bin", big)
            z.writestr("empty", b"")
            z.writestr("tab\there\nnewline", b"odd name\n")
        (cls.dir / "locked.zip").write_bytes(build_zip([
            ZipMember(b"plain.txt", b"readable\n"), ZipMember(b"secret.txt", b"x", flags=FLAG_ENCRYPTED)]))
        (cls.dir / "stored.rar").write_bytes(rar_blocks.rar5_stored([
            RarEntry(b"one.txt", b"first\n"), RarEntry(b"two.bin", bytes(range(256)) * 300)]))

    def test_entries_hold_what_cat_gives(self):
        for name, status in (("mixed.zip", 0), ("locked.zip", 9), ("stored.rar", 0)):
            with self.subTest(name):
                archive = self.dir / name
                code, entries, stderr = read_with_node(archive)
                self.assertEqual((code, stderr), (status, b""))
                listed = run("list", archive).stdout.decode().splitlines()
                self.assertEqual([f"{e['type']}\t{e['size']}\t{e['key']}" for e in entries], listed)
                for entry in entries:
                    if entry["type"] != "F":
                        self.assertIsNone(entry["data"])
                        continue
                    fetched = run("cat", archive, entry["key"])
                    if entry["error"] is None:
                        self.assertEqual((fetched.status, base64.b64decode(entry["data"])), (0, fetched.stdout))
                    else:
                        self.assertEqual(fetched.status, 6)
                        self.assertEqual(fetched.stderr.decode(), f"archive read failed: {entry['error']}\n")

    def test_failures_are_errors(self):
        self.assertEqual(read_with_node(self.dir / "missing.zip")[0], 1)
        fake = self.dir / "fake-quorvane"
        # The same entry whole, then broken in each way.
        whole = b"F\t3\tYWJj\n3\nabc0\n"
        self.assertEqual(self.read_fake(fake, whole)[:2], (0, [{"type": "F", "size": 3, "key": "YWJj",
                                                                "data": "YWJj", "error": None}]))
        for output in (b"F\t3\tYWJj\n3\nab",             # cut inside a chunk
                       b"F\t3\tYWJj\n3\nabc",            # cut before its closing line
                       b"F\t3\tYWJj\n03\nabc0\n",          # a length with a leading zero
                       b"X\t0\tYQ==\n"):                  # not an entry line
            with self.subTest(output=output):
                code, _, stderr = self.read_fake(fake, output)
                self.assertEqual(code, 1, stderr)
                self.assertNotEqual(stderr, b"")

    def read_fake(self, fake, output):
        """The reader over a stand-in program that prints `output` and exits 0."""
        fake.write_text(f"#!/usr/bin/env python3\nimport sys\nsys.stdout.buffer.write({output!r})\n")
        fake.chmod(fake.stat().st_mode | stat.S_IXUSR)
        return read_with_node(self.dir / "any.zip", binary=fake)


if __name__ == "__main__":
    unittest.main()
