"""`stat`: one JSON object a line per entry, in `list`'s order, describing
each entry without reading its data; `list`'s statuses and failure lines.
Each field is held to Python's zipfile and 7-Zip for ZIP archives, and to
lsar for libarchive's RAR and RAR5 samples."""
import calendar
import concurrent.futures
import datetime
import json
import os
import pathlib
import shutil
import struct
import subprocess
import unittest
import zipfile

import fixtures
import rar_blocks
from fixtures import BZIP2, DEFLATED, FLAG_ENCRYPTED, STORED, XZ, ZipMember
from quorvane_test import key, libarchive_samples, parse_listing, run, scratch_dir
from rar_blocks import RarEntry

KEYS = ["key", "type", "size", "packed", "method", "encrypted", "mtime", "mode", "link"]
# Local times in the archives read as UTC, for every reader.
UTC = dict(os.environ, TZ="UTC")

# The ZIP methods by number, as `stat` names them.
ZIP_METHODS = {0: "store", 8: "deflate", 9: "deflate64", 12: "bzip2", 14: "lzma", 93: "zstd",
               95: "xz", 98: "ppmd", 99: "aes"}
RAR_METHODS = ["store", "fastest", "fast", "normal", "good", "best"]
# The systems whose attributes are a Unix mode: RAR v4's Unix, Mac OS and BeOS; RAR5's Unix.
RAR4_UNIX_HOSTS = (3, 4, 5)
RAR5_HOST_UNIX = 1

# (what, member): each a kind of entry whose description a peer reader gives too.
ZIP_CASES = [
    ("stored", ZipMember(b"stored.txt", b"hello " * 20, STORED, mode=0o100644)),
    ("deflated", ZipMember(b"deflated.txt", b"abc" * 1000, DEFLATED, mode=0o100600)),
    ("bzip2", ZipMember(b"data.bz2", b"bzip " * 300, BZIP2, mode=0o100640)),
    ("xz", ZipMember(b"data.xz", b"xz " * 300, XZ, mode=0o100444)),
    ("encrypted", ZipMember(b"secret.txt", b"hidden " * 10, DEFLATED, flags=FLAG_ENCRYPTED, mode=0o100644)),
    ("directory", ZipMember(b"dir/", mode=0o040755)),
    ("symlink", ZipMember(b"dir/link", b"stored.txt", mode=0o120777)),
    ("made on MS-DOS", ZipMember(b"DOS.TXT", b"no mode of its own", DEFLATED)),
    ("Zip64 sizes", ZipMember(b"zip64.bin", b"z" * 5000, DEFLATED, mode=0o100755, zip64=True)),
]


def stat_lines(stdout: bytes) -> list:
    """The objects `stat` printed, each checked to be one line of plain ASCII
    with exactly the documented keys in their order."""
    objects = []
    for line in stdout.split(b"\n")[:-1]:
        line.decode("ascii")
        obj = json.loads(line, object_pairs_hook=list)
        if [k for k, _ in obj] != KEYS:
            raise AssertionError("keys %r" % [k for k, _ in obj])
        objects.append(dict(obj))
    if not stdout.endswith(b"\n") and stdout:
        raise AssertionError("output does not end in a line break")
    return objects


def seven_zip_entries(path) -> list:
    """`7zz l -slt`: one dict of its "Name = value" lines per entry."""
    proc = subprocess.run(["7zz", "l", "-slt", str(path)], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, env=UTC, timeout=60)
    text = proc.stdout.decode("utf-8", "replace")
    entries = []
    for block in text.split("----------\n", 1)[1].split("\n\n"):
        fields = dict(line.split(" = ", 1) for line in block.splitlines() if " = " in line)
        if "Path" in fields:
            entries.append(fields)
    return entries


def seven_zip_method(text: str) -> str:
    """7-Zip's method text ("ZipCrypto Deflate", "LZMA:16") as our name."""
    return text.split(" ")[-1].split(":")[0].lower()


def lsar_entries(path) -> list:
    proc = subprocess.run(["lsar", "-j", str(path)], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, timeout=60)
    return json.loads(proc.stdout)["lsarContents"]


class StatZip(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_dir("stat-")
        cls.path = cls.dir / "cases.zip"
        cls.path.write_bytes(fixtures.build_zip([m for _, m in ZIP_CASES]))
        result = run("stat", cls.path, env=UTC)
        cls.result = result
        cls.lines = stat_lines(result.stdout) if result.status == 0 else []

    def test_every_case_is_described_in_list_order(self):
        self.assertEqual((self.result.status, self.result.stderr), (0, b""))
        listing = parse_listing(run("list", self.path).stdout)
        self.assertEqual([(l.key, l.type, l.size) for l in listing],
                         [(o["key"], o["type"], o["size"]) for o in self.lines])
        self.assertEqual(len(self.lines), len(ZIP_CASES))

    def test_fields_agree_with_pythons_zipfile(self):
        with zipfile.ZipFile(self.path) as archive:
            infos = archive.infolist()
        self.assertEqual(len(infos), len(self.lines))
        for (what, member), info, obj in zip(ZIP_CASES, infos, self.lines):
            with self.subTest(what):
                self.assertEqual(obj["key"], key(member.name))
                self.assertEqual(obj["packed"], info.compress_size)
                self.assertEqual(obj["method"], ZIP_METHODS[info.compress_type])
                self.assertEqual(obj["encrypted"], bool(info.flag_bits & 1))
                self.assertEqual(obj["mtime"], calendar.timegm(info.date_time + (0, 0, 0)))
                made_on_unix = info.create_system == fixtures.UNIX
                self.assertEqual(obj["mode"], (info.external_attr >> 16) & 0o7777 if made_on_unix else None)
                self.assertEqual(obj["link"], key(member.data) if what == "symlink" else None)

    @unittest.skipUnless(shutil.which("7zz"), "7-Zip is not installed")
    def test_fields_agree_with_7zip(self):
        entries = seven_zip_entries(self.path)
        self.assertEqual(len(entries), len(self.lines))
        for (what, member), entry, obj in zip(ZIP_CASES, entries, self.lines):
            with self.subTest(what):
                self.assertEqual(obj["packed"], int(entry["Packed Size"]))
                self.assertEqual(obj["method"], seven_zip_method(entry["Method"]))
                self.assertEqual(obj["encrypted"], entry["Encrypted"] == "+")
                modified = datetime.datetime.strptime(entry["Modified"], "%Y-%m-%d %H:%M:%S")
                self.assertEqual(obj["mtime"], calendar.timegm(modified.timetuple()))
                self.assertEqual(obj["mode"] is None, entry["Host OS"] != "Unix")

    def test_an_archive_with_zip64_end_records(self):
        members = [m for what, m in ZIP_CASES if what in ("stored", "Zip64 sizes")]
        path = self.dir / "zip64-end.zip"
        path.write_bytes(fixtures.build_zip64(members))
        result = run("stat", path, env=UTC)
        self.assertEqual((result.status, result.stderr), (0, b""))
        with zipfile.ZipFile(path) as archive:
            expected = [(key(i.filename.encode()), i.file_size, i.compress_size) for i in archive.infolist()]
        self.assertEqual([(o["key"], o["size"], o["packed"]) for o in stat_lines(result.stdout)], expected)

    def test_facts_follow_the_local_headers_where_the_directory_lists_otherwise(self):
        # The reader hands entries out in local-header order; the central
        # directory here lists them the other way round.
        members = [ZipMember(b"first.txt", b"one " * 50, STORED, mode=0o100644),
                   ZipMember(b"second.txt", b"two " * 500, DEFLATED),
                   ZipMember(b"third.xz", b"three " * 50, XZ, mode=0o100600)]
        parts = fixtures.zip_parts(members)
        records, at = [], 0
        while at < len(parts.central):
            name_length, extra_length, comment_length = struct.unpack_from("<HHH", parts.central, at + 28)
            end = at + 46 + name_length + extra_length + comment_length
            records.append(parts.central[at:end])
            at = end
        central = b"".join(reversed(records))
        path = self.dir / "reversed.zip"
        path.write_bytes(parts.local + central + fixtures.end_record(len(records), len(central), len(parts.local)))
        result = run("stat", path, env=UTC)
        self.assertEqual((result.status, result.stderr), (0, b""))
        lines = stat_lines(result.stdout)
        self.assertEqual([o["key"] for o in lines], [key(m.name) for m in members])
        with zipfile.ZipFile(path) as archive:
            self.assertEqual([i.filename.encode() for i in archive.infolist()], [m.name for m in reversed(members)])
            by_name = {i.filename.encode(): i for i in archive.infolist()}
        for member, obj in zip(members, lines):
            with self.subTest(member.name):
                info = by_name[member.name]
                self.assertEqual((obj["packed"], obj["method"]), (info.compress_size, ZIP_METHODS[info.compress_type]))
                self.assertEqual(obj["mode"], member.mode & 0o7777 if member.mode is not None else None)

    def test_methods_without_a_name_are_numbered(self):
        # Method 77 is no method any reader knows; the listing stands.
        data = bytearray(fixtures.build_zip([ZipMember(b"odd", b"raw bytes")]))
        for at in (8, len(data) - 22 - 46 - 3 + 10):
            data[at:at + 2] = (77).to_bytes(2, "little")
        path = self.dir / "method77.zip"
        path.write_bytes(bytes(data))
        with zipfile.ZipFile(path) as archive:
            self.assertEqual(archive.infolist()[0].compress_type, 77)
        result = run("stat", path)
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(stat_lines(result.stdout)[0]["method"], "method-77")


@unittest.skipUnless(shutil.which("lsar"), "lsar (Debian's unar) is not installed")
class StatRarSamples(unittest.TestCase):
    """libarchive's RAR and RAR5 samples, held to lsar (7-Zip here reads no RAR)."""

    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_dir("stat-rar-")
        cls.samples = [p for p in libarchive_samples(["*.rar"], cls.dir) if ".part" not in p.name]

    def test_fields_agree_with_lsar(self):
        compared = 0
        for path in self.samples:
            result = run("stat", path, env=UTC)
            if result.status != 0:
                continue
            with self.subTest(path.name):
                lines = stat_lines(result.stdout)
                entries = lsar_entries(path)
                self.assertEqual(len(lines), len(entries))
                for obj, entry in zip(lines, entries):
                    rar5 = "RAR5OS" in entry
                    name = entry["XADFileName"]
                    self.assertEqual(obj["packed"], entry.get("XADCompressedSize", 0), name)
                    if rar5:
                        # lsar leaves a directory's method out; its compression information stays.
                        method = entry.get("RAR5CompressionInformation", 0) >> 7 & 7
                        attributes, unix = entry["RAR5Attributes"], entry["RAR5OS"] == RAR5_HOST_UNIX
                    else:
                        method = entry["RARCompressionMethod"] - 0x30
                        attributes, unix = entry["RARAttributes"], entry["RAROS"] in RAR4_UNIX_HOSTS
                    self.assertEqual(obj["method"], RAR_METHODS[method], name)
                    self.assertEqual(obj["encrypted"], bool(entry.get("XADIsEncrypted")), name)
                    self.assertEqual(obj["mode"], attributes & 0o7777 if unix else None, name)
                    modified = entry.get("XADLastModificationDate")
                    if modified is not None:
                        # lsar keeps the MS-DOS time's even second where a RAR v4
                        # extended time adds one, and reads no time before the
                        # MS-DOS epoch (a malformed date) as libarchive does.
                        when = datetime.datetime.strptime(modified, "%Y-%m-%d %H:%M:%S %z")
                        if when.year >= 1980:
                            self.assertLessEqual(abs(obj["mtime"] - int(when.timestamp())), 1, name)
                compared += 1
        self.assertGreater(compared, 10)


# (what, archive): RAR entries a writer of blocks can make, each a case of
# the facts the RAR walks keep.
RAR_CASES = [
    ("RAR v4, stored, Unix", rar_blocks.rar4_archive([rar_blocks.rar4_entry(b"plain.txt", b"hello\n" * 9)])),
    ("RAR v4, encrypted", rar_blocks.rar4_stored([RarEntry(b"locked.bin", b"x" * 40, encrypted=True)])),
    ("RAR v4, made on Windows", rar_blocks.rar4_archive([rar_blocks.rar4_entry(
        b"WIN.TXT", b"dos", host=rar_blocks.RAR4_HOST_WIN32, attributes=0x20)])),
    ("RAR v4, method byte normal", rar_blocks.rar4_archive([rar_blocks.rar4_file(
        b"packed.bin", b"\0" * 7, 100, rar_blocks.RAR4_METHOD_NORMAL)])),
    ("RAR5, stored, Unix", rar_blocks.rar5_stored([RarEntry(b"five.txt", b"five " * 8)])),
    ("RAR5, encrypted", rar_blocks.rar5_stored([RarEntry(b"sealed.bin", b"y" * 48, encrypted=True)])),
    ("RAR5, made on Windows", rar_blocks.rar5_archive([rar_blocks.rar5_file(
        b"win.txt", b"windows", host=rar_blocks.RAR5_HOST_WINDOWS, attributes=0x20)])),
]


@unittest.skipUnless(shutil.which("lsar"), "lsar (Debian's unar) is not installed")
class StatRarBlocks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_dir("stat-rar-blocks-")

    def test_each_case_agrees_with_lsar(self):
        for what, data in RAR_CASES:
            with self.subTest(what):
                path = self.dir / "case.rar"
                path.write_bytes(data)
                result = run("stat", path, env=UTC)
                self.assertEqual((result.status, result.stderr), (0, b""))
                (obj,) = stat_lines(result.stdout)
                (entry,) = lsar_entries(path)
                rar5 = "RAR5OS" in entry
                self.assertEqual(obj["key"], key(entry["XADFileName"].encode()))
                self.assertEqual(obj["packed"], entry["XADCompressedSize"])
                method = entry["RAR5CompressionMethod"] if rar5 else entry["RARCompressionMethod"] - 0x30
                self.assertEqual(obj["method"], RAR_METHODS[method])
                self.assertEqual(obj["encrypted"], bool(entry.get("XADIsEncrypted")))
                self.assertEqual(obj["encrypted"], "encrypted" in what)
                attributes = entry["RAR5Attributes"] if rar5 else entry["RARAttributes"]
                unix = entry["RAR5OS"] == RAR5_HOST_UNIX if rar5 else entry["RAROS"] in RAR4_UNIX_HOSTS
                self.assertEqual(obj["mode"], attributes & 0o7777 if unix else None)
                self.assertEqual(obj["mode"] is None, "Windows" in what)


PEER_DIR = pathlib.Path(__file__).resolve().parents[2].parent / "shared" / "peer-archives"


def peer_archives() -> list:
    """The peer corpus's ZIP and RAR files, by their leading signature."""
    found = []
    for root, _, files in os.walk(PEER_DIR):
        for name in files:
            path = pathlib.Path(root) / name
            with open(path, "rb") as handle:
                head = handle.read(8)
            if head.startswith((b"PK\x03\x04", b"PK\x05\x06", b"Rar!\x1a\x07")):
                found.append(path)
    return sorted(found)


def zip_disagreements(path, lines) -> list:
    """Where `stat`'s lines say otherwise than zipfile of the same entries,
    taken in local-header order; [] when zipfile cannot read the archive."""
    try:
        with zipfile.ZipFile(path) as archive:
            infos = sorted(archive.infolist(), key=lambda i: i.header_offset)
    except (zipfile.BadZipFile, OSError, ValueError, NotImplementedError, EOFError):
        return []
    if len(infos) != len(lines):
        return [f"{len(lines)} entries, zipfile {len(infos)}"]
    found = []
    for info, obj in zip(infos, lines):
        made_on_unix = info.create_system == fixtures.UNIX and info.external_attr >> 16 != 0
        expected = (info.compress_size, ZIP_METHODS.get(info.compress_type, f"method-{info.compress_type}"),
                    bool(info.flag_bits & 1))
        got = (obj["packed"], obj["method"], obj["encrypted"])
        if got != expected or (obj["mode"] is None) == made_on_unix:
            found.append(f"{info.filename!r}: {got} mode {obj['mode']}, zipfile {expected} "
                         f"system {info.create_system}")
    return found


def rar_disagreements(path, lines) -> list:
    """Where `stat`'s lines say otherwise than lsar; [] when lsar reads
    another number of entries (it reads damaged archives its own way)."""
    entries = lsar_entries(path)
    if len(entries) != len(lines):
        return []
    found = []
    for entry, obj in zip(entries, lines):
        rar5 = "RAR5OS" in entry
        method = (entry.get("RAR5CompressionInformation", 0) >> 7 & 7 if rar5
                  else entry.get("RARCompressionMethod", 0x30) - 0x30)
        expected = (entry.get("XADCompressedSize", 0), RAR_METHODS[method] if 0 <= method < 6 else None,
                    bool(entry.get("XADIsEncrypted")))
        got = (obj["packed"], obj["method"], obj["encrypted"])
        if got != expected:
            found.append(f"{entry['XADFileName']!r}: {got}, lsar {expected}")
    return found


@unittest.skipUnless(PEER_DIR.is_dir(), "the peer corpus is not beside the project")
class StatPeerArchives(unittest.TestCase):
    """Other projects' archives: where `stat` ends with status 0 and the
    reference reads the archive whole, every entry's packed size, method
    and encryption (and, for ZIP, whether it has a mode) are the reference's."""

    def test_packed_sizes_methods_and_encryption(self):
        def check(path):
            result = run("stat", path)
            if result.status != 0:
                return None
            lines = stat_lines(result.stdout)
            if path.read_bytes()[:4] == b"Rar!":
                return rar_disagreements(path, lines) if shutil.which("lsar") else []
            return zip_disagreements(path, lines)

        paths = peer_archives()
        self.assertGreater(len(paths), 100)
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(check, paths))
        described = sum(r is not None for r in results)
        problems = [f"{p.relative_to(PEER_DIR)}: {d}" for p, r in zip(paths, results) if r for d in r]
        self.assertGreater(described, 100)
        self.assertEqual(problems, [], "\n".join(problems[:40]))


class StatStatuses(unittest.TestCase):
    """`stat` ends as `list` does: the same status and the same line."""

    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_dir("stat-status-")

    def archive(self, name, data):
        path = self.dir / name
        path.write_bytes(data)
        return path

    def test_failures_are_lists(self):
        whole = fixtures.build_zip([ZipMember(b"a", b"aaaa" * 100), ZipMember(b"b", b"bbbb" * 100)])
        refused = fixtures.build_zip([ZipMember(b"a", b"aaa")], central_copies=2)
        cases = [
            ("refused layout", [self.archive("refused.zip", refused)], 6, b"archive list failed: "),
            ("cut archive", [self.archive("cut.zip", whole[:len(whole) - 30])], 6, b"archive list failed: "),
            ("missing file", [self.dir / "absent.zip"], 2, b"archive open failed\n"),
            ("a directory", [self.dir], 2, b"archive is not a regular file\n"),
        ]
        for what, args, status, text in cases:
            with self.subTest(what):
                stat, listed = run("stat", *args), run("list", *args)
                self.assertEqual(stat.status, status)
                self.assertEqual((stat.status, stat.stderr), (listed.status, listed.stderr))
                self.assertTrue(stat.stderr.startswith(text), stat.stderr)
                self.assertEqual(stat.stdout, b"")

    def test_a_rar_archive_cut_after_its_first_entry(self):
        (sample,) = libarchive_samples(["test_read_format_rar.rar"], self.dir)
        data = sample.read_bytes()
        path = self.archive("cut.rar", data[:120])
        stat, listed = run("stat", path), run("list", path)
        self.assertEqual(stat.status, 6)
        self.assertEqual((stat.status, stat.stderr), (listed.status, listed.stderr))
        self.assertEqual([o["key"] for o in stat_lines(stat.stdout)],
                         [l.key for l in parse_listing(listed.stdout)])

    def test_usage_errors(self):
        for args in ([], ["a.zip", "b.zip"]):
            with self.subTest(args=args):
                result = run("stat", *args)
                self.assertEqual(result.status, 64)
                self.assertIn(b"stat <archive>", result.stderr)

    def test_write_failures(self):
        path = self.archive("small.zip", fixtures.build_zip([ZipMember(b"a", b"1")]))
        with open("/dev/full", "wb") as full:
            proc = subprocess.run([os.environ["QUORVANE_BIN"], "stat", path], stdout=full,
                                  stderr=subprocess.PIPE)
        self.assertEqual((proc.returncode, proc.stderr), (5, b"stdout write failed\n"))

    def test_an_archive_without_entries(self):
        self.assertEqual(run("stat", self.archive("empty.zip", fixtures.empty_zip())), (0, b"", b""))


if __name__ == "__main__":
    unittest.main()
