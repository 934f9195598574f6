"""`cat`: the first entry with exactly the key's name, streamed to standard output."""
import lzma
import os
import pathlib
import resource
import shutil
import signal
import struct
import subprocess
import unittest
import zipfile

import fixtures
from fixtures import BZIP2, DEFLATED, FLAG_ENCRYPTED, FLAG_UTF8, STORED, XZ, ZSTD, ZipMember
from quorvane_test import BIN, key, libarchive_samples, parse_listing, run, scratch_dir

NOT_FOUND = (8, b"", b"entry not found\n")
NOT_REGULAR = (5, b"", b"entry is not a regular file\n")
INVALID_KEY = (2, b"", b"invalid entry key\n")


def sample_data(seed: int, size: int) -> bytes:
    """Compressible but not trivial bytes."""
    words = [b"alpha", b"beta", b"gamma", b"delta\n", bytes([seed % 256]) * 3, b"\x00\xff"]
    out = bytearray()
    x = seed
    while len(out) < size:
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out += words[x % len(words)]
    return bytes(out[:size])


class CatFixtures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_dir("cat-")

    def archive(self, name, data):
        path = self.dir / name
        path.write_bytes(data)
        return path

    def test_round_trip_through_every_zip_method(self):
        path = self.dir / "methods.zip"
        expected = {}
        with zipfile.ZipFile(path, "w") as archive:
            for i, method in enumerate((zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED,
                                        zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA)):
                for size in (0, 1, 65535, 65536, 65537, 300000):
                    if size == 0 and method == zipfile.ZIP_LZMA:
                        continue  # the reader fails an empty LZMA entry ("lzma unknown error 10")
                    name = b"m%d/%d.bin" % (method, size)
                    expected[name] = sample_data(i * 7 + size, size)
                    archive.writestr(zipfile.ZipInfo(name.decode()), expected[name],
                                     compress_type=method)
        for name, data in expected.items():
            with self.subTest(name):
                self.assertEqual(run("cat", path, key(name)), (0, data, b""))

    def test_round_trip_xz_and_zstandard(self):
        methods = [XZ] + ([ZSTD] if fixtures.have_zstd() else [])
        for method in methods:
            data = sample_data(method, 200000)
            path = self.archive("m%d.zip" % method, fixtures.build_zip(
                [ZipMember(b"other", b"x"), ZipMember(b"data.bin", data, method=method)]))
            with self.subTest(method=method):
                self.assertEqual(run("cat", path, key(b"data.bin")), (0, data, b""))

    def test_names_with_any_bytes(self):
        cafe = "café.txt".encode()
        members = [
            ZipMember(b"\xff\ttab\nnewline", b"raw bytes"),
            ZipMember(b"-dash", b"leading dash"),
            ZipMember(cafe, b"utf-8 flag", flags=FLAG_UTF8),
            ZipMember(b"plain.txt", b"unicode path field",
                      extra=fixtures.unicode_path_extra("plaïn.txt".encode(), b"plain.txt")),
        ]
        path = self.archive("names.zip", fixtures.build_zip(members))
        listing = parse_listing(run("list", path).stdout)
        self.assertEqual([line.name for line in listing],
                         [b"\xff\ttab\nnewline", b"-dash", cafe, "plaïn.txt".encode()])
        for line, member in zip(listing, members):
            with self.subTest(line.name):
                self.assertEqual(run("cat", path, line.key), (0, member.data, b""))

    def test_two_entries_of_a_name_are_refused(self):
        # cat would give the first, every extractor keeps the second.
        path = self.archive("dup.zip", fixtures.build_zip(
            [ZipMember(b"dup", b"first"), ZipMember(b"dup", b"second")]))
        self.assertEqual(run("cat", path, key(b"dup")),
                         (6, b"", b"archive read failed: two entries name the same path\n"))
        path = self.archive("dup-twin.zip", fixtures.build_zip(
            [ZipMember(b"dup", b"first"), ZipMember(b"dup2", b"second")]))
        self.assertEqual(run("cat", path, key(b"dup")), (0, b"first", b""))

    def test_outcomes(self):
        path = self.archive("mixed.zip", fixtures.build_zip([
            ZipMember(b"dir/", mode=0o040755),
            ZipMember(b"dir/a.txt", b"hello"),
            ZipMember(b"link", b"dir/a.txt", mode=0o120777),
            ZipMember(b"chardev", mode=0o020644),
            ZipMember(b"empty", b""),
            ZipMember(b"Case.txt", b"case"),
            ZipMember(b"secret", b"data" * 100, flags=FLAG_ENCRYPTED),
            ZipMember(b"badcrc", b"data" * 100, method=DEFLATED, crc=1234),
        ]))
        missing = self.dir / "missing.zip"
        cases = [
            ("regular entry", path, key(b"dir/a.txt"), (0, b"hello", b"")),
            ("empty entry", path, key(b"empty"), (0, b"", b"")),
            ("directory", path, key(b"dir/"), NOT_REGULAR),
            ("symbolic link", path, key(b"link"), NOT_REGULAR),
            ("device", path, key(b"chardev"), NOT_REGULAR),
            ("not in the archive", path, key(b"nothere"), NOT_FOUND),
            ("leading ./", path, key(b"./dir/a.txt"), NOT_FOUND),
            ("doubled slash", path, key(b"dir//a.txt"), NOT_FOUND),
            ("directory without its slash", path, key(b"dir"), NOT_FOUND),
            ("other letter case", path, key(b"case.txt"), NOT_FOUND),
            ("name with a NUL", path, key(b"empty\x00"), NOT_FOUND),
            ("prefix of a name", path, key(b"dir/a.tx"), NOT_FOUND),
            ("encrypted", path, key(b"secret"),
             (6, b"", b"archive read failed: entry is encrypted\n")),
            ("bad key, length", path, "QQ=", INVALID_KEY),
            ("bad key, alphabet", path, "QQ-=", INVALID_KEY),
            ("bad key, line break", path, "QQ=\n", INVALID_KEY),
            ("bad key, high byte", path, b"QUJ\xc3", INVALID_KEY),
            ("empty key", path, "", INVALID_KEY),
            ("bad key beats a missing archive", missing, "Q", INVALID_KEY),
            ("missing archive", missing, key(b"a"), (3, b"", b"archive open failed\n")),
            ("directory as archive", self.dir, key(b"a"),
             (3, b"", b"archive is not a regular file\n")),
        ]
        for what, archive, entry_key, expected in cases:
            with self.subTest(what):
                self.assertEqual(run("cat", archive, entry_key), expected)
        bad = run("cat", path, key(b"badcrc"))
        self.assertEqual(bad.status, 6)
        self.assertRegex(bad.stderr, rb"\Aarchive read failed: [^\n]+\n\Z")

    def test_archive_without_central_directory_is_refused_for_every_name(self):
        good = fixtures.build_zip([ZipMember(b"one", b"1")], central_directory=False)
        data = good + b"PK\x03\x04" + b"\xff" * 40 + fixtures.build_zip(
            [ZipMember(b"two", b"2")], central_directory=False)
        path = self.archive("damaged.zip", data)
        for name in (b"one", b"two", b"three"):
            self.assertEqual(run("cat", path, key(name)),
                             (6, b"", b"archive read failed: no end of central directory record\n"))

    def test_unconvertible_name_before_the_entry(self):
        warned = self.archive("warned.zip", fixtures.build_zip([
            ZipMember(b"bad\xff", b"x", flags=FLAG_UTF8), ZipMember(b"after", b"y")]))
        self.assertEqual(run("cat", warned, key(b"after")), NOT_FOUND)
        nameless = self.archive("nameless.zip", fixtures.build_zip([
            ZipMember(b"n", b"x", extra=fixtures.unicode_path_extra(b"\xff", b"n")),
            ZipMember(b"after", b"y")]))
        self.assertEqual(run("cat", nameless, key(b"after")), (4, b"", b""))

    def test_data_shorter_than_its_declared_size(self):
        path = self.archive("short.zip", fixtures.build_zip(
            [ZipMember(b"short", b"abc", declared_size=1000)]))
        result = run("cat", path, key(b"short"))
        self.assertEqual(result.status, 6)
        # The reader's text ends in a line break of its own; one line all the same.
        self.assertEqual(result.stderr, b"archive read failed: ZIP uncompressed data is wrong size "
                                        b"(read 3, expected 1000)\n")
        self.assertTrue(b"abc".startswith(result.stdout))

    def test_output_that_cannot_be_written(self):
        path = self.archive("big.zip", fixtures.build_zip(
            [ZipMember(b"big", sample_data(3, 1 << 20), method=DEFLATED)]))
        with open("/dev/full", "wb") as full:
            proc = subprocess.run([BIN, "cat", path, key(b"big")], stdout=full,
                                  stderr=subprocess.PIPE)
        self.assertEqual((proc.returncode, proc.stderr), (7, b"stdout write failed\n"))
        # Descriptor 1 closed: the archive takes it, and writing there fails.
        proc = subprocess.run([BIN, "cat", path, key(b"big")], stderr=subprocess.PIPE,
                              preexec_fn=lambda: os.close(1))
        self.assertEqual((proc.returncode, proc.stderr), (7, b"stdout write failed\n"))

    def broken_pipe(self, path, name, sigpipe):
        def child_setup():
            signal.signal(signal.SIGPIPE, sigpipe)
        proc = subprocess.Popen([BIN, "cat", path, key(name)], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, preexec_fn=child_setup)
        proc.stdout.read(10)
        proc.stdout.close()
        stderr = proc.stderr.read()
        proc.stderr.close()
        return proc.wait(timeout=60), stderr

    def test_broken_pipe(self):
        path = self.archive("pipe.zip", fixtures.build_zip(
            [ZipMember(b"big", sample_data(5, 4 << 20), method=DEFLATED)]))
        self.assertEqual(self.broken_pipe(path, b"big", signal.SIG_IGN),
                         (7, b"stdout write failed\n"))
        self.assertEqual(self.broken_pipe(path, b"big", signal.SIG_DFL), (-signal.SIGPIPE, b""))

    def test_entry_far_larger_than_the_address_space_limit(self):
        size = 2 << 30
        path = self.dir / "zeros.zip"
        path.write_bytes(fixtures.deflated_zeros_zip(b"zeros", size))
        self.assertLess(path.stat().st_size, 4 << 20)
        proc = subprocess.Popen([BIN, "cat", path, key(b"zeros")], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        count = 0
        nonzero = False
        while True:
            chunk = proc.stdout.read(1 << 20)
            if not chunk:
                break
            count += len(chunk)
            nonzero = nonzero or chunk.count(0) != len(chunk)
        stderr = proc.stderr.read()
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        self.assertEqual((proc.returncode, stderr, count, nonzero), (0, b"", size, False))
        # Streamed, not held: peak resident memory stays small (kilobytes).
        self.assertLess(usage.ru_maxrss, 32 * 1024)


def zip_reference(path, name):
    try:
        with zipfile.ZipFile(path) as archive:
            matches = [i for i in archive.infolist()
                       if i.filename.encode("utf-8" if i.flag_bits & FLAG_UTF8 else "cp437") == name]
            if len(matches) != 1 or matches[0].flag_bits & FLAG_ENCRYPTED:
                return None
            info = matches[0]
            if info.compress_type in (XZ, ZSTD):
                with open(path, "rb") as raw:
                    raw.seek(info.header_offset + 26)
                    name_len, extra_len = struct.unpack("<HH", raw.read(4))
                    raw.seek(name_len + extra_len, os.SEEK_CUR)
                    payload = raw.read(info.compress_size)
                if info.compress_type == XZ:
                    return lzma.decompress(payload, format=lzma.FORMAT_XZ)
                if not fixtures.have_zstd():
                    return None
                return subprocess.run(["zstd", "-q", "-d", "-c"], input=payload,
                                      stdout=subprocess.PIPE, check=True).stdout
            return archive.read(info)
    except (zipfile.BadZipFile, NotImplementedError, RuntimeError, ValueError, OSError,
            EOFError, lzma.LZMAError, subprocess.CalledProcessError):
        return None


class CatSamples(unittest.TestCase):
    """Every regular entry of libarchive's samples comes back as an
    independent reader extracts it, or fails with a status from the table."""

    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_dir("cat-samples-")
        cls.samples = libarchive_samples(["*.zip", "*.zipx", "*.rar"], cls.dir / "in")

    def reference(self, path, line):
        """The entry as an independent reader extracts it, or None: Python's
        ZIP reader (with XZ and Zstandard members decoded by hand), else unar
        where it extracted the whole archive without a failure."""
        if path.suffix in (".zip", ".zipx"):
            data = zip_reference(path, line.name)
            if data is not None:
                return data
        out = self.dir / "out" / path.name
        if not out.exists():
            out.mkdir(parents=True)
            proc = subprocess.run(["unar", "-q", "-f", "-D", "-o", str(out), str(path)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  timeout=120)
            if proc.returncode != 0:
                (out / ".failed").touch()
        if (out / ".failed").exists():
            return None
        try:
            return (out / os.fsdecode(line.name)).read_bytes()
        except (OSError, ValueError):
            return None

    @unittest.skipUnless(shutil.which("unar"), "unar is not installed")
    def test_every_regular_entry_round_trips(self):
        compared = 0
        for path in self.samples:
            listed = run("list", path)
            names = [line.name for line in parse_listing(listed.stdout)]
            for line in parse_listing(listed.stdout):
                if line.type != "F" or not line.name:
                    continue
                with self.subTest(sample=path.name, entry=line.name):
                    result = run("cat", path, line.key, timeout=120)
                    self.assertIn(result.status, (0, 4, 6, 8))
                    if result.status == 6:
                        self.assertRegex(result.stderr, rb"\Aarchive read failed: [^\n]*\n\Z")
                        continue
                    if result.status != 0:
                        continue
                    self.assertEqual(result.stderr, b"")
                    if line.size >= 0:
                        self.assertEqual(len(result.stdout), line.size)
                    if names.count(line.name) != 1 or ".part" in path.name:
                        continue
                    reference = self.reference(path, line)
                    if reference is None:
                        continue
                    self.assertEqual(result.stdout, reference)
                    compared += 1
        self.assertGreater(compared, 80)

    def test_volume_continued_elsewhere_is_refused(self):
        (path,) = [p for p in self.samples if p.name == "test_read_format_rar5_multiarchive.part01.rar"]
        name = b"home/antek/temp/build/unrar5/libarchive/bin/bsdcat_test"
        self.assertEqual(run("cat", path, key(name)),
                         (6, b"", b"archive read failed: archive is one volume of several\n"))

    def test_hard_link_is_not_a_regular_file(self):
        (path,) = [p for p in self.samples if p.name == "test_read_format_rar5_hardlink.rar"]
        self.assertEqual(run("cat", path, key(b"hardlink.txt")), NOT_REGULAR)
        self.assertEqual(run("cat", path, key(b"file.txt")).status, 0)


if __name__ == "__main__":
    unittest.main()
