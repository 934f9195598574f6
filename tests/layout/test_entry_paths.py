"""One entry per path: every extracting reader writes two entries that reach
one path to one file, the later over the earlier, while `cat` hands out the
first. The layout check refuses a ZIP archive in which two entries (not
both directories) reach one path after what the extractors do to names:
empty, `.` and `..` segments dropped, a leading drive letter dropped, the
name decoded (CP437 without the UTF-8 flag, also its bytes as they stand;
the Unicode Path field unzip and 7-Zip take) and brought to canonical
decomposition.

Each refused pair is held to the extractors on this machine that write one
file for it, the second entry's data; each has a near twin every reader
extracts to two files, which lists."""
import os
import pathlib
import random
import shutil
import subprocess
import sys
import tempfile
import unicodedata
import unittest
import zipfile

import fixtures
from fixtures import ZipMember, build_zip
from layout_fixtures import Entry, build, python_zip
from quorvane_test import key, parse_listing, run, scratch_dir

SAME_PATH = b"two entries name the same path"
FLAG_UTF8 = 0x800
SOURCE = pathlib.Path(__file__).resolve().parents[2]
EXTRACT_ENV = dict(os.environ, LC_ALL="C.UTF-8")


def pair(a: bytes, b: bytes, a_flags: int = 0, b_flags: int = 0, b_extra: bytes = b"") -> list:
    return [ZipMember(a, b"first", flags=a_flags), ZipMember(b, b"second", flags=b_flags, extra=b_extra)]


def utf8(text: str) -> bytes:
    return text.encode("utf-8")


EVERY = ("zipfile", "unzip", "bsdtar", "7zz", "unar", "jar")


def writers(path: bytes, *tools: str) -> dict:
    return {tool: path for tool in tools}


# name: (members, {extractor: the one path it writes both to}). The
# extractors named are the ones that write the second entry over the first
# on this machine (Linux, C.UTF-8); the others keep both or refuse one.
REFUSED = {
    "exact duplicates": (pair(b"d/same.txt", b"d/same.txt"), writers(b"d/same.txt", *EVERY)),
    "a ./ segment": (pair(b"d/a.txt", b"./d/./a.txt"), writers(b"d/a.txt", *EVERY)),
    "a doubled slash": (pair(b"d/a.txt", b"d//a.txt"), writers(b"d/a.txt", *EVERY)),
    "a leading slash": (pair(b"d/a.txt", b"/d/a.txt"), writers(b"d/a.txt", *EVERY)),
    "a drive letter": (pair(b"d/a.txt", b"C:d/a.txt"), writers(b"d/a.txt", "bsdtar", "unar")),
    "a drive letter and a slash": (pair(b"d/a.txt", b"c:/d/a.txt"), writers(b"d/a.txt", "bsdtar", "unar")),
    "a drive letter further in": (pair(b"x/d/a.txt", b"x/C:d/a.txt"), writers(b"x/d/a.txt", "unar")),
    # unar writes ../d/a.txt to __Parent__/d/a.txt, bsdtar refuses a .. segment.
    "a leading ..": (pair(b"d/a.txt", b"../d/a.txt"), writers(b"d/a.txt", "zipfile", "unzip", "7zz", "jar")),
    "a .. inside": (pair(b"d/a.txt", b"d/../a.txt"), writers(b"d/a.txt", "zipfile", "unzip", "7zz")),
    "a .. that climbs": (pair(b"a.txt", b"d/../a.txt"), writers(b"a.txt", "unar", "jar")),
    "a ... segment": (pair(b"d/a.txt", b".../d/a.txt"), writers(b"d/a.txt", "jar")),
    "cp437 and utf-8": (pair(b"\x81ber.txt", utf8("\u00fcber.txt"), b_flags=FLAG_UTF8),
                        writers(utf8("\u00fcber.txt"), "zipfile")),
    "bytes as they stand and utf-8": (pair(utf8("\u00fcber.txt"), utf8("\u00fcber.txt"), b_flags=FLAG_UTF8),
                                      writers(utf8("\u00fcber.txt"), "bsdtar", "7zz", "unar", "jar")),
    "composed and decomposed": (pair(utf8("caf\u00e9.txt"), utf8("cafe\u0301.txt"), FLAG_UTF8, FLAG_UTF8),
                                writers(utf8("caf\u00e9.txt"), "bsdtar")),
    # Two header names, one Unicode Path field name. (Over a plain ASCII
    # header name the field must name the entry as the header does: these
    # header names are CP437.)
    "unicode path fields": ([ZipMember(b"r\x82sum\x82-%d.txt" % i, data,
                                       extra=fixtures.unicode_path_extra(utf8("r\u00e9sum\u00e9.txt"),
                                                                         b"r\x82sum\x82-%d.txt" % i))
                             for i, data in ((1, b"first"), (2, b"second"))],
                            writers(utf8("r\u00e9sum\u00e9.txt"), "unzip", "bsdtar", "7zz", "unar")),
    # zipfile ignores the field, and decodes the header's name as CP437.
    "a name behind a unicode path field": ([ZipMember(b"r\x82sum\x82.txt", b"first",
                                                      extra=fixtures.unicode_path_extra(b"other.txt",
                                                                                        b"r\x82sum\x82.txt")),
                                            ZipMember(utf8("r\u00e9sum\u00e9.txt"), b"second", flags=FLAG_UTF8)],
                                           writers(utf8("r\u00e9sum\u00e9.txt"), "zipfile")),
    "a backslash": (pair(b"d/b/a.txt", b"d\\b/a.txt"), writers(b"d/b/a.txt", "unar")),
    # unzip writes names made on MS-DOS through a table of its own: dotless i is i.
    "unzip's table for names made on MS-DOS": (pair(b"file.txt", b"f\xd5le.txt"), writers(b"file.txt", "unzip")),
    # With or without the UTF-8 flag: Cyrillic a and be are one to it.
    "unzip's table for utf-8 names made on MS-DOS": (
        pair(utf8("\u043f\u043b\u044e\u0441-\u0430.txt"), utf8("\u043f\u043b\u044e\u0441-\u0431.txt"),
             FLAG_UTF8, FLAG_UTF8),
        writers(b"\xf0+\xf0+\xd0\xc4\xd0\xfc-\xf0\xa6.txt", "unzip")),
    # Extractors keep the first and fail on the second.
    "a file and a directory": ([ZipMember(b"d/x/"), ZipMember(b"d/x", b"second")], {}),
    "a directory and a file": ([ZipMember(b"d/x", b"first"), ZipMember(b"d/x/")], {}),
}

# Near twins, which every extractor writes to two paths: they list.
TWINS = {
    "a .name segment": pair(b"d/a.txt", b"d/.a.txt"),
    "a ... segment inside": pair(b"d/a.txt", b"d/.../a.txt"),
    "a last ... segment": pair(b"d/a.txt/x", b"d/a.txt/..."),
    "a slash instead of none": pair(b"d/a.txt", b"da.txt"),
    "a digit and a colon further in": pair(b"x/d/a.txt", b"x/1:d/a.txt"),
    "a digit and a colon": pair(b"d/a.txt", b"1:d/a.txt"),
    "a .. inside, and another path": pair(b"c/a.txt", b"d/../a.txt"),
    "cp437 and another letter in utf-8": pair(b"\x81ber.txt", utf8("Über.txt"), b_flags=FLAG_UTF8),
    "two accents": pair(utf8("caf\u00e9.txt"), utf8("cafe\u0300.txt"), FLAG_UTF8, FLAG_UTF8),
    "letter case": pair(b"d/Readme.txt", b"d/README.txt"),
    "utf-8 names made on Unix": [ZipMember(utf8("\u043f\u043b\u044e\u0441-\u0430.txt"), b"first", flags=FLAG_UTF8,
                                           mode=0o100644),
                                 ZipMember(utf8("\u043f\u043b\u044e\u0441-\u0431.txt"), b"second", flags=FLAG_UTF8,
                                           mode=0o100644)],
    "two directories": [ZipMember(b"d/"), ZipMember(b"./d/"), ZipMember(b"d/a.txt", b"a")],
}


def extract(tool: str, archive: pathlib.Path, into: pathlib.Path) -> dict:
    """What `tool` writes extracting `archive` into `into`: {path: data}."""
    into.mkdir()
    if tool == "zipfile":
        with zipfile.ZipFile(archive) as z:
            z.extractall(into)
    elif tool == "jar":
        subprocess.run(["jar", "xf", str(archive)], cwd=into, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       env=EXTRACT_ENV, timeout=120)
    else:
        argv = {"unzip": ["unzip", "-o", "-q", str(archive), "-d", str(into)],
                "bsdtar": ["bsdtar", "-x", "-f", str(archive), "-C", str(into)],
                "7zz": ["7zz", "x", "-y", "-o" + str(into), str(archive)],
                "unar": ["unar", "-q", "-f", "-D", "-o", str(into), str(archive)]}[tool]
        subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=EXTRACT_ENV, timeout=60)
    found = {}
    root = os.fsencode(into)
    for top, _, files in os.walk(root):
        for f in files:
            path = os.path.join(top, f)
            with open(path, "rb") as data:
                found[os.path.relpath(path, root)] = data.read()
    return found


def valid_utf8(name: bytes) -> bool:
    try:
        name.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


def available(tool: str) -> bool:
    return tool == "zipfile" or shutil.which(tool) is not None


class OneEntryPerPath(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_dir("paths-")

    def archive(self, name: str, members: list) -> pathlib.Path:
        path = self.dir / (name.replace(" ", "-").replace("/", "-") + ".zip")
        path.write_bytes(build_zip(members))
        return path

    def test_two_entries_of_one_path_are_refused(self):
        for name, (members, _) in REFUSED.items():
            path = self.archive(name, members)
            with self.subTest(name):
                self.assertEqual(run("list", path), (6, b"", b"archive list failed: " + SAME_PATH + b"\n"))
                self.assertEqual(run("dump", path), (6, b"", b"archive list failed: " + SAME_PATH + b"\n"))
                self.assertEqual(run("cat", path, key(members[0].name)),
                                 (6, b"", b"archive read failed: " + SAME_PATH + b"\n"))

    def test_refused_however_the_check_walks_the_archive(self):
        # Central records out of local-header order (a second walk), and
        # behind bytes put before the archive.
        for name, data in (("out of order", build([Entry(b"d/a.txt", b"first"), Entry(b"d//a.txt", b"second")],
                                                  listed=[1, 0])),
                           ("after a stub", b"#!/bin/sh\nexit 0\n" + build([Entry(b"a", b"1"), Entry(b"./a", b"2")])),
                           ("zipfile's", python_zip([("d/a.txt", b"first"), ("d/./a.txt", b"second")]))):
            path = self.dir / (name.replace(" ", "-").replace("'", "") + ".zip")
            path.write_bytes(data)
            with self.subTest(name):
                self.assertEqual(run("list", path), (6, b"", b"archive list failed: " + SAME_PATH + b"\n"))
                self.assertEqual(run("dump", path), (6, b"", b"archive list failed: " + SAME_PATH + b"\n"))

    def test_extractors_write_the_second_entry_over_the_first(self):
        for name, (members, writers) in REFUSED.items():
            path = self.archive(name, members)
            for tool, target in writers.items():
                if not available(tool):
                    continue
                with self.subTest(name, tool=tool):
                    got = extract(tool, path, pathlib.Path(tempfile.mkdtemp(dir=self.dir)) / "out")
                    self.assertEqual(got, {target: b"second"})

    def test_near_twins_list_and_extract_to_two_paths(self):
        for name, members in TWINS.items():
            path = self.archive("twin " + name, members)
            with self.subTest(name):
                listed = run("list", path)
                self.assertEqual((listed.status, listed.stderr), (0, b""))
                self.assertEqual(len(parse_listing(listed.stdout)), len(members))
                files = [m for m in members if not m.name.endswith(b"/")]
                for tool in EVERY:
                    # Java's jar reads no archive with a name that is not UTF-8.
                    if not available(tool) or (tool == "jar" and not all(valid_utf8(m.name) for m in members)):
                        continue
                    got = extract(tool, path, pathlib.Path(tempfile.mkdtemp(dir=self.dir)) / "out")
                    # bsdtar refuses a path with a .. segment; the others keep both.
                    wanted = len(files) - (tool == "bsdtar" and any(b".." in m.name.split(b"/") for m in files))
                    self.assertEqual(len(got), wanted, tool)

    def test_each_cp437_byte_meets_its_utf8_letter(self):
        # zipfile decodes a name without the UTF-8 flag as CP437.
        for byte in range(0x80, 0x100):
            letter = bytes([byte]).decode("cp437")
            members = pair(b"x" + bytes([byte]), utf8("x" + letter), b_flags=FLAG_UTF8)
            path = self.archive("cp437 %02x" % byte, members)
            with self.subTest(byte=hex(byte)):
                self.assertEqual(run("list", path).stderr, b"archive list failed: " + SAME_PATH + b"\n")
                with zipfile.ZipFile(path) as z:
                    self.assertEqual(z.namelist()[0], z.namelist()[1])

    def test_composed_and_decomposed_forms_of_every_character(self):
        # Every character with a canonical decomposition, and a few Hangul
        # syllables: their decomposed forms are all different paths, and
        # each meets its composed form (a sample of them, one archive each).
        chars = [chr(c) for c in range(0x110000)
                 if unicodedata.decomposition(chr(c)) and not unicodedata.decomposition(chr(c)).startswith("<")]
        chars += [chr(c) for c in range(0xAC00, 0xD7A4, 97)]
        forms = {}
        for c in chars:
            forms.setdefault(unicodedata.normalize("NFD", c), c)
        # Made on Unix: unzip writes UTF-8 names made on MS-DOS through its
        # table, which has many of them meet.
        keep = [ZipMember(utf8("n/" + form), b"d", flags=FLAG_UTF8, mode=0o100644) for form in forms]
        listed = run("list", self.archive("every decomposed form", keep))
        self.assertEqual((listed.status, listed.stderr), (0, b""))
        self.assertEqual(len(parse_listing(listed.stdout)), len(keep))
        for c in chars[::40]:
            with self.subTest(hex(ord(c))):
                members = pair(utf8(c), utf8(unicodedata.normalize("NFD", c)), FLAG_UTF8, FLAG_UTF8)
                self.assertEqual(run("list", self.archive("form %x" % ord(c), members)).stderr,
                                 b"archive list failed: " + SAME_PATH + b"\n")

    @unittest.skipUnless(shutil.which("unzip"), "unzip is not installed")
    def test_unzip_writes_names_made_on_msdos_through_the_table(self):
        sys.path.insert(0, str(SOURCE / "scripts"))
        try:
            import entry_path_tables
        finally:
            sys.path.pop(0)
        members = [ZipMember(b"t%02x-%c-" % (b, b), b"x") for b in range(0x80, 0x100)]
        got = extract("unzip", self.archive("every high byte", members),
                      pathlib.Path(tempfile.mkdtemp(dir=self.dir)) / "out")
        written = {int(name[1:3], 16): name[4:-1] for name in got}
        wanted = {0x80 + i: bytes([m]) if m else b"" for i, m in enumerate(entry_path_tables.UNZIP_MSDOS_HIGH)}
        self.assertEqual(written, wanted)

    def test_the_program_agrees_with_the_measurement_on_random_pairs(self):
        # bench/measure_paths.py reads names in Python as the check does in
        # C++; random pairs of names from pieces that meet in many ways.
        sys.path.insert(0, str(SOURCE / "bench"))
        try:
            import measure_paths
        finally:
            sys.path.pop(0)
        pieces = [b"a", b"b", b"A", b".", b"..", b"...", b"", b"C:", b"x:", b"1:", b"\x81", b"\xd5", b"i", b"\\",
                  utf8("\u00fc"), b"u\xcc\x88", utf8("\u00e9"), b"e\xcc\x81", b"\x98", b"+", b"\xda"]
        # The second name is often the first with a change an extractor may undo.
        changes = [lambda n: b"./" + n, lambda n: b"/" + n, lambda n: b"C:" + n, lambda n: b"../" + n,
                   lambda n: b"d/../" + n, lambda n: b".../" + n, lambda n: n.replace(b"/", b"//", 1),
                   lambda n: n.replace(utf8("\u00fc"), b"\x81"), lambda n: n.replace(b"\x81", utf8("\u00fc")),
                   lambda n: n.replace(utf8("\u00e9"), b"e\xcc\x81"), lambda n: n.replace(b"i", b"\xd5"),
                   lambda n: n.replace(b"a", b"A"), lambda n: n + b"x"]
        rng = random.Random(20270101)
        refused = 0
        for i in range(300):
            first = b"/".join(b"".join(rng.choice(pieces) for _ in range(rng.randint(1, 2)))
                              for _ in range(rng.randint(1, 3))) or b"n"
            second = first
            for _ in range(rng.randint(0, 2)):
                second = rng.choice(changes)(second)
            members = []
            for name, data in ((first, b"first"), (second, b"second")):
                flags = FLAG_UTF8 if rng.random() < 0.5 and valid_utf8(name) else 0
                mode = 0o100644 if rng.random() < 0.5 else None
                members.append(ZipMember(name, data, flags=flags, mode=mode))
            path = self.archive("random %d" % i, members)
            same, _ = measure_paths.findings(measure_paths.zip_entries(str(path)))
            listed = run("list", path)
            if listed.stderr not in (b"", b"archive list failed: " + SAME_PATH + b"\n"):
                continue  # refused first for another reason (a backslash and no slash)
            with self.subTest(names=[m.name for m in members], flags=[m.flags for m in members]):
                if same:
                    self.assertEqual(listed.stderr, b"archive list failed: " + SAME_PATH + b"\n")
                    refused += 1
                else:
                    self.assertNotIn(SAME_PATH, listed.stderr)
        self.assertGreater(refused, 100)
        self.assertGreater(300 - refused, 20)

    def test_the_committed_tables_are_the_generators(self):
        script = SOURCE / "scripts" / "entry_path_tables.py"
        header = SOURCE / "generated" / "entry_path_tables.h"
        committed = header.read_text()
        if f'"{unicodedata.unidata_version}"' not in committed:
            self.skipTest(f"this Python has Unicode {unicodedata.unidata_version}")
        made = subprocess.run([sys.executable, str(script), "-"], stdout=subprocess.PIPE, check=True, timeout=120)
        self.assertEqual(made.stdout.decode("ascii"), committed)


if __name__ == "__main__":
    unittest.main(verbosity=2)
