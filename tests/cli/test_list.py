"""`list`: one line per entry, in archive order, names as entry keys."""
import json
import os
import pathlib
import shutil
import subprocess
import unittest
import zipfile

import fixtures
from fixtures import FLAG_ENCRYPTED, FLAG_UTF8, DEFLATED, ZipMember
from quorvane_test import Line, key, libarchive_samples, parse_listing, run, scratch_dir

STATUSES = {0, 2, 3, 4, 5, 6}


def lines(*entries):
    """Expected listing lines from (type, size, name) triples."""
    return b"".join(b"%s\t%d\t%s\n" % (t.encode(), size, key(name).encode())
                    for t, size, name in entries)


class ListFixtures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_dir("list-")

    def archive(self, name, data):
        path = self.dir / name
        path.write_bytes(data)
        return path

    def test_archive_without_entries(self):
        result = run("list", self.archive("empty.zip", fixtures.empty_zip()))
        self.assertEqual(result, (0, b"", b""))

    def test_mixed_zip(self):
        members = [
            ZipMember(b"dir/", mode=0o040755),
            ZipMember(b"dir/a.txt", b"hello", method=DEFLATED),
            ZipMember(b"link", b"dir/a.txt", mode=0o120777),
            ZipMember(b"chardev", mode=0o020644),
            ZipMember(b"plain", b"no mode at all"),
            ZipMember(b"dup", b"1"),
            ZipMember(b"dup.2", b"22"),
            ZipMember(b"", b"x"),
            ZipMember(b"\xff\ttab\nnewline", b"bytes"),
            ZipMember(b"-leading-dash", b""),
            ZipMember(b"secret", b"data", flags=FLAG_ENCRYPTED),
        ]
        result = run("list", self.archive("mixed.zip", fixtures.build_zip(members)))
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.status, 0)
        self.assertEqual(result.stdout, lines(
            ("D", 0, b"dir/"),
            ("F", 5, b"dir/a.txt"),
            ("L", 0, b"link"),
            ("S", 0, b"chardev"),
            ("F", 14, b"plain"),
            ("F", 1, b"dup"),
            ("F", 2, b"dup.2"),
            ("F", 1, b""),
            ("F", 5, b"\xff\ttab\nnewline"),
            ("F", 0, b"-leading-dash"),
            ("F", 4, b"secret"),
        ))
        # With a second entry named "dup", extractors write one file for the
        # two, the later over the earlier: refused before any line.
        members[6] = ZipMember(b"dup", b"22")
        result = run("list", self.archive("mixed-dup.zip", fixtures.build_zip(members)))
        self.assertEqual(result, (6, b"", b"archive list failed: two entries name the same path\n"))

    def test_size_as_declared_by_the_archive(self):
        data = fixtures.build_zip([ZipMember(b"big", b"abc", declared_size=0xFFFFFFF0)])
        result = run("list", self.archive("declared.zip", data))
        self.assertEqual(result, (0, lines(("F", 0xFFFFFFF0, b"big")), b""))

    def test_missing_central_directory_is_refused_before_any_line(self):
        # Only readers that walk local headers would see these entries.
        data = fixtures.build_zip([ZipMember(b"a", b"aaa"), ZipMember(b"b", b"bbb")],
                                  central_directory=False)
        result = run("list", self.archive("nocd.zip", data))
        self.assertEqual(result, (6, b"", b"archive list failed: no end of central directory record\n"))

    def test_damaged_header_after_some_entries(self):
        # The third name is marked UTF-8 and is not: the reader's header fails there.
        data = fixtures.build_zip([ZipMember(b"one", b"1"), ZipMember(b"two", b"22"),
                                   ZipMember(b"\xff\xfe", b"3", flags=FLAG_UTF8)])
        result = run("list", self.archive("damaged.zip", data))
        self.assertEqual(result.status, 6)
        self.assertEqual(result.stdout, lines(("F", 1, b"one"), ("F", 2, b"two")))
        self.assertTrue(result.stderr.startswith(b"archive list failed: "))
        self.assertEqual(result.stderr.count(b"\n"), 1)

    def test_unicode_names_list_as_utf8(self):
        cafe = "café.txt".encode()
        cases = [
            ("utf-8 flag", [ZipMember(cafe, b"x", flags=FLAG_UTF8)], cafe),
            ("unicode path field", [ZipMember(b"cafe.txt", b"x",
                                              extra=fixtures.unicode_path_extra(cafe, b"cafe.txt"))], cafe),
            ("unicode path field, stale checksum",
             [ZipMember(b"cafe.txt", b"x", extra=fixtures.unicode_path_extra(cafe, b"other"))], b"cafe.txt"),
            ("no mark, raw bytes", [ZipMember(b"caf\xe9\xff.txt", b"x")], b"caf\xe9\xff.txt"),
            ("no mark, utf-8 bytes", [ZipMember(cafe, b"x")], cafe),
        ]
        for what, members, name in cases:
            with self.subTest(what):
                path = self.archive("unicode.zip", fixtures.build_zip(members))
                expected = lines(("F", 1, name))
                for env in ({}, {"LANG": "C", "LC_ALL": "C"}, {"LC_ALL": "ja_JP.SJIS"},
                            {"LANG": "en_US.ISO-8859-1"}):
                    self.assertEqual(run("list", path, env=env), (0, expected, b""), env)

    def test_invalid_utf8_behind_the_flag_fails_the_listing(self):
        data = fixtures.build_zip([ZipMember(b"ok", b"1"), ZipMember(b"bad\xff", b"x", flags=FLAG_UTF8)])
        result = run("list", self.archive("badutf8.zip", data))
        self.assertEqual(result, (6, lines(("F", 1, b"ok")),
                                  b"archive list failed: Pathname cannot be converted from UTF-8 "
                                  b"to current locale.\n"))

    def test_entry_without_a_name(self):
        # Invalid UTF-8 in a matching Unicode path field leaves the entry nameless.
        data = fixtures.build_zip([
            ZipMember(b"first", b"1"),
            ZipMember(b"cafe.txt", b"x", extra=fixtures.unicode_path_extra(b"caf\xff", b"cafe.txt")),
        ])
        result = run("list", self.archive("nameless.zip", data))
        self.assertEqual(result, (3, lines(("F", 1, b"first")), b""))

    def test_write_failures(self):
        path = self.archive("small.zip", fixtures.build_zip([ZipMember(b"a", b"1")]))
        many = self.archive("many.zip", fixtures.build_zip(
            [ZipMember(b"entry-%05d" % i) for i in range(3000)]))
        for what, archive in (("lost at the final flush", path), ("lost while listing", many)):
            with self.subTest(what), open("/dev/full", "wb") as full:
                proc = subprocess.run([os.environ["QUORVANE_BIN"], "list", archive],
                                      stdout=full, stderr=subprocess.PIPE)
                self.assertEqual((proc.returncode, proc.stderr), (5, b"stdout write failed\n"))

    def test_closed_standard_output(self):
        # The archive takes descriptor 1; the lines cannot reach it.
        path = self.archive("small.zip", fixtures.build_zip([ZipMember(b"a", b"1")]))
        proc = subprocess.run([os.environ["QUORVANE_BIN"], "list", path], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, preexec_fn=lambda: os.close(1))
        self.assertEqual(proc.returncode, 5)


def lsar_entries(path):
    proc = subprocess.run(["lsar", "-j", str(path)], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, timeout=60)
    return json.loads(proc.stdout)["lsarContents"]


class ListSamples(unittest.TestCase):
    """libarchive's own sample archives, many of them deliberately damaged."""

    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_dir("samples-")
        cls.samples = libarchive_samples(["*.zip", "*.zipx", "*.rar"], cls.dir)

    def test_every_sample_ends_with_a_status_from_the_table(self):
        self.assertGreater(len(self.samples), 100)
        for path in self.samples:
            with self.subTest(path.name):
                result = run("list", path, timeout=60)
                self.assertIn(result.status, STATUSES)
                listing = parse_listing(result.stdout)
                for line in listing:
                    self.assertIn(line.type, "LDFS")
                    self.assertGreaterEqual(line.size, -1)
                if result.status == 6:
                    self.assertRegex(result.stderr, rb"\Aarchive list failed: [^\n]*\n\Z")
                else:
                    self.assertEqual(result.stderr, b"")

    def test_zip_samples_agree_with_pythons_reader(self):
        compared = 0
        for path in self.samples:
            if path.suffix not in (".zip", ".zipx") or "7075" in path.name:
                continue
            result = run("list", path)
            if result.status != 0:
                continue
            try:
                with zipfile.ZipFile(path) as archive:
                    infos = archive.infolist()
            except (zipfile.BadZipFile, NotImplementedError, ValueError):
                continue
            with self.subTest(path.name):
                listing = parse_listing(result.stdout)
                self.assertEqual(len(listing), len(infos))
                for line, info in zip(listing, infos):
                    raw = info.filename.encode("utf-8" if info.flag_bits & FLAG_UTF8 else "cp437")
                    if b"/" not in raw:  # the reader takes "\\" for "/" only then
                        raw = raw.replace(b"\\", b"/")
                    # Directories always come back with a trailing "/", also
                    # those known as directories by their DOS attributes only.
                    if line.type == "D" and not raw.endswith(b"/"):
                        raw += b"/"
                    self.assertEqual(line.name, raw)
                    if line.type == "F":
                        self.assertEqual(line.size, info.file_size, raw)
                    if info.is_dir():
                        self.assertEqual(line.type, "D", raw)
                compared += 1
        self.assertGreater(compared, 30)

    @unittest.skipUnless(shutil.which("lsar"), "lsar (Debian's unar) is not installed")
    def test_rar_samples_agree_with_lsar(self):
        compared = 0
        for path in self.samples:
            if path.suffix != ".rar" or ".part" in path.name:
                continue
            result = run("list", path)
            if result.status != 0:
                continue
            with self.subTest(path.name):
                listing = parse_listing(result.stdout)
                entries = lsar_entries(path)
                self.assertEqual(len(listing), len(entries))
                for line, entry in zip(listing, entries):
                    self.assertEqual(line.name.rstrip(b"/").split(b";")[0],
                                     entry["XADFileName"].encode())
                    is_link = bool(entry.get("XADIsLink") or entry.get("XADIsHardLink"))
                    self.assertEqual(line.type == "L", is_link, line.name)
                    self.assertEqual(line.type == "D", bool(entry.get("XADIsDirectory")), line.name)
                    if line.type == "F":
                        self.assertEqual(line.size, entry.get("XADFileSize"), line.name)
                compared += 1
        self.assertGreater(compared, 20)

    def test_unicode_rar_names(self):
        (path,) = [p for p in self.samples if p.name == "test_read_format_rar_unicode.rar"]
        result = run("list", path)
        self.assertEqual(result.status, 0)
        names = [line.name.decode("utf-8") for line in parse_listing(result.stdout)]
        self.assertIn("表だよ/漢字長いファイル名long-filename-in-漢字.txt", names)
        self.assertIn("abcdefghijklmnopqrsテスト.txt", names)


if __name__ == "__main__":
    unittest.main()
