"""ZIP files the other readers read, which the unpatched archive reader
refused (scripts/libarchive-patches/0014-zip-empty-lzma-member.patch and
0015-zip-extra-field-padding.patch), and their near cases that must still
fail. The archives come from tests/support/over_refusals.py.

- An empty LZMA member as Python's zipfile writes it (its stream is the end
  of stream marker alone) failed with "lzma unknown error 10": `list`, `cat`
  and `dump` now give what zipfile, 7-Zip and unar give. A damaged marker, a
  stream that decodes past the declared size and a damaged stream with data
  still fail.
- An extra area of 1 to 3 bytes that are not all zero (alone, or after a
  field; local header, central record or both) failed with "Too-small extra
  data": every one is read as unzip, 7-Zip, zipfile and unar read it. A
  field whose declared size runs past the area still fails. libzip's own
  archives of such areas in the peer corpus (when it is there) read too."""
import pathlib
import shutil
import subprocess
import tempfile
import unittest
import zipfile

import over_refusals
from quorvane_test import Line, key, parse_listing, run, scratch_dir

PEER_DIR = pathlib.Path(__file__).resolve().parents[2].parent / "shared" / "peer-archives"


def dump_of(members) -> bytes:
    """What `dump` writes for regular files (name, data), each read to its end."""
    out = bytearray()
    for name, data in members:
        out += b"F\t%d\t%s\n" % (len(data), key(name).encode())
        if data:
            out += b"%d\n" % len(data) + data
        out += b"0\n"
    return bytes(out)


def zipfile_members(path):
    """Every member zipfile reads: (name, data), in the central directory's order."""
    with zipfile.ZipFile(path) as z:
        return [(info.filename.encode(), z.read(info)) for info in z.infolist()]


def peer_bytes(path, name: bytes):
    """The member's bytes as each installed reader extracts it: {reader: bytes
    or None where it fails}."""
    got = {}
    text = name.decode()
    if shutil.which("7zz"):
        proc = subprocess.run(["7zz", "x", "-so", str(path), text], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=60)
        got["7zz"] = proc.stdout if proc.returncode == 0 else None
    if shutil.which("unzip"):
        proc = subprocess.run(["unzip", "-p", str(path), text], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=60)
        got["unzip"] = proc.stdout if proc.returncode == 0 else None
    if shutil.which("unar"):
        with tempfile.TemporaryDirectory() as out:
            proc = subprocess.run(["unar", "-q", "-D", "-o", out, str(path), text], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=60)
            try:
                with open(f"{out}/{text}", "rb") as f:
                    got["unar"] = f.read() if proc.returncode == 0 else None
            except OSError:
                got["unar"] = None
    return got


def check_archive(test: unittest.TestCase, path, readers_without_method=()):
    """`list`, `cat` of every member and `dump` give zipfile's names, sizes
    and bytes, and so do the other installed readers (all but
    `readers_without_method`)."""
    members = zipfile_members(path)
    listed = run("list", path)
    test.assertEqual(listed[::2], (0, b""))
    test.assertEqual(parse_listing(listed.stdout),
                     [Line("F", len(data), name, key(name)) for name, data in members])
    for name, data in members:
        test.assertEqual(run("cat", path, key(name)), (0, data, b""), name)
        for reader, bytes_ in peer_bytes(path, name).items():
            if reader in readers_without_method:
                continue
            test.assertEqual(bytes_, data, f"{reader} on {name!r}")
    test.assertEqual(run("dump", path), (0, dump_of(members), b""))


class ReadAsTheOthersRead(unittest.TestCase):
    """The archives the other readers read: each command gives zipfile's
    names, sizes and bytes, which the other installed readers give too."""

    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_dir("zip-over-refusals-")

    def write(self, name: str, data: bytes):
        path = self.dir / (name.replace(" ", "-").replace(",", "") + ".zip")
        path.write_bytes(data)
        return path

    def test_empty_lzma_members(self):
        for name, data in over_refusals.lzma_readable().items():
            with self.subTest(name):
                path = self.write(name, data)
                # Debian's unzip has no LZMA.
                check_archive(self, path, readers_without_method=("unzip",))
        path = self.write("empty alone", over_refusals.lzma_readable()["empty member"])
        self.assertEqual(zipfile_members(path), [(b"e", b"")])
        self.assertEqual(run("cat", path, key(b"e")), (0, b"", b""))

    def test_padded_extra_areas(self):
        cases = over_refusals.padding_readable()
        self.assertEqual(len(cases), 2 * 3 * len(over_refusals.PADDINGS) + 1)
        for name, data in cases.items():
            with self.subTest(name):
                path = self.write(name, data)
                self.assertEqual(zipfile_members(path), [(b"a.txt", over_refusals.HELLO)])
                check_archive(self, path)


class LibzipAlignment(unittest.TestCase):
    """libzip's own archives of padded extra areas (1 to 4 bytes, zero or
    0xff, alone or after a field) from the peer corpus, when it is there:
    every one reads as zipfile and the other readers read it."""

    def test_padded_areas_of_the_peer_corpus(self):
        paths = sorted((PEER_DIR / "libzip").glob("extra_field_align_*.zip"))
        if not paths:
            raise unittest.SkipTest("the peer corpus is not available")
        for path in paths:
            with self.subTest(path.name):
                check_archive(self, path)


class StillRefused(unittest.TestCase):
    """The near cases: truly damaged LZMA streams and extra fields that run
    past their area fail with the reader's texts."""

    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_dir("zip-over-refusals-failing-")

    def test_damaged_lzma_streams(self):
        for name, (data, member, text) in over_refusals.lzma_damaged().items():
            with self.subTest(name):
                path = self.dir / (name.replace(" ", "-").replace(",", "") + ".zip")
                path.write_bytes(data)
                with zipfile.ZipFile(path) as z:
                    size = z.getinfo(member.decode()).file_size
                # The listing comes from the headers, which are sound.
                self.assertEqual(run("list", path), (0, b"F\t%d\t%s\n" % (size, key(member).encode()), b""))
                self.assertEqual(run("cat", path, key(member)), (6, b"", b"archive read failed: " + text + b"\n"))
                self.assertEqual(run("dump", path),
                                 (9, b"F\t%d\t%s\n!%s\n" % (size, key(member).encode(), text), b""))
                if shutil.which("7zz"):
                    self.assertIsNone(peer_bytes(path, member)["7zz"], "7-Zip reads it")

    def test_damaged_lzma_streams_zipfile_refuses_where_it_decodes(self):
        cases = over_refusals.lzma_damaged()
        for name in ("empty member, its end marker damaged", "member with data, its stream damaged"):
            data, member, _ = cases[name]
            path = self.dir / "zipfile.zip"
            path.write_bytes(data)
            with self.subTest(name), zipfile.ZipFile(path) as z:
                with self.assertRaises(Exception):
                    z.read(member.decode())

    def test_extra_fields_that_run_past_their_area(self):
        for name, (data, text) in over_refusals.padding_overrunning().items():
            with self.subTest(name):
                path = self.dir / (name.replace(" ", "-").replace(",", "") + ".zip")
                path.write_bytes(data)
                refusal = b"archive list failed: " + text + b"\n"
                self.assertEqual(run("list", path), (6, b"", refusal))
                self.assertEqual(run("dump", path), (6, b"", refusal))
                self.assertEqual(run("cat", path, key(b"a.txt")), (8, b"", b"entry not found\n"))
                # zipfile refuses these too; unzip, 7-Zip and unar read past.
                with self.assertRaises(zipfile.BadZipFile):
                    zipfile.ZipFile(path)


class RegressionInputs(unittest.TestCase):
    """The inputs kept for the fuzzer are read as zipfile reads them."""

    def test_kept_inputs_read(self):
        kept = pathlib.Path(__file__).resolve().parents[2] / "fuzz" / "regressions" / "fuzz_archive"
        for name in over_refusals.regressions():
            with self.subTest(name):
                members = zipfile_members(kept / name)
                self.assertEqual(run("dump", kept / name), (0, dump_of(members), b""))


if __name__ == "__main__":
    unittest.main()
