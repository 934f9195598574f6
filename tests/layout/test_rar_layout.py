"""The layout check of RAR v4 and RAR5 archives: a file that the RAR tools
(node-unrar-js, RARLAB's unrar in WebAssembly), unar and libarchive read
otherwise is refused with status 6 and one fixed text before any entry.

Each case is a fixture built here, held to the other readers installed to
show that they part on it, and a near twin that every reader reads alike
and that lists: blocks stepped over by other lengths, a RAR5 quick open
block whose copies say otherwise than the headers, an entry whose header
flags and attributes give it two types, a RAR5 name with a backslash, and
two entries that name one path."""
import pathlib
import struct
import unittest
import zlib
from typing import List, NamedTuple

import rar_blocks as rb
import rar_readers
from quorvane_test import TEST_TMP, key, libarchive_samples, parse_listing, run, scratch_dir

BLOCKS_READ_OTHERWISE = b"archive blocks are read otherwise by other readers"
QUICK_OPEN = b"quick open data differs from the headers it copies"
FLAGS_TYPE = b"entry flags and attributes disagree on its type"
BACKSLASH = b"entry name holds a backslash"
SAME_PATH = b"two entries name the same path"

PEER_DIR = pathlib.Path(__file__).resolve().parents[2].parent / "shared" / "peer-archives"

DOS_DIRECTORY, DOS_ARCHIVE = 0x10, 0x20
UNIX_DIRECTORY, UNIX_FILE = 0o40755, 0o100644
UNIX_SOCKET, UNIX_FIFO, UNIX_CHARACTER, UNIX_NO_TYPE = 0o140644, 0o10644, 0o20644, 0o440

FIRST = rb.rar4_entry(b"first.txt", b"every reader sees this\n")
HIDDEN = rb.rar4_entry(b"hidden.exe", b"MZ only some readers see this\n")


def rar4(*blocks: bytes) -> bytes:
    return rb.rar4_archive(list(blocks))


def comment(long_block: bool, covered: bytes) -> bytes:
    """An old comment block (unpacked size, version, method, CRC), with or
    without the long-block flag and a data size that covers `covered`."""
    fields = struct.pack("<HBBH", 0, 29, rb.RAR4_METHOD_STORE, 0)
    if long_block:
        return rb.rar4_block(rb.RAR4_COMMENT_HEAD, rb.RAR4_FLAG_LONG_BLOCK, struct.pack("<I", len(covered)) + fields)
    return rb.rar4_block(rb.RAR4_COMMENT_HEAD, 0, fields)


def recovery_fields() -> bytes:
    # Version, sectors, blocks and the mark of a recovery record.
    return struct.pack("<BHI", 1, 0, 0) + b"Protect+"


def short_block(head_type: int, fields: bytes, covered: bytes) -> bytes:
    """A recovery record or old subblock without the long-block flag whose
    data size field covers `covered`."""
    return rb.rar4_block(head_type, 0, struct.pack("<I", len(covered)) + fields)


def main_long(covered: bytes) -> bytes:
    """An archive whose main header has the long-block flag, its reserved
    bytes read as a data size that covers `covered`."""
    main = rb.rar4_block(rb.RAR4_MAIN_HEAD, rb.RAR4_FLAG_LONG_BLOCK, struct.pack("<IH", len(covered), 0))
    return rb.RAR4_SIGNATURE + main + FIRST + covered + rb.rar4_block(rb.RAR4_END_HEAD, 0x4000, b"")


def main_plain_reserved(number: int) -> bytes:
    """The twin: the same reserved bytes, no flag."""
    main = rb.rar4_block(rb.RAR4_MAIN_HEAD, 0, struct.pack("<IH", number, 0))
    return rb.RAR4_SIGNATURE + main + FIRST + HIDDEN + rb.rar4_block(rb.RAR4_END_HEAD, 0x4000, b"")


def rar5(*blocks: bytes) -> bytes:
    return rb.rar5_archive(list(blocks))


def rar5_header(block: bytes) -> bytes:
    return block[:rb.rar5_header_length(block)]


QO_A = rb.rar5_file(b"a.txt", b"alpha\n")
QO_B = rb.rar5_file(b"b.txt", b"bravo\n")
QO_RENAMED = rb.rar5_file(b"x.exe", b"alpha\n")  # the same length as a.txt's header
QO_SERVICE = rb.rar5_service(b"extra.exe", b"MZ only the RAR tools read this\n")


def retyped(block: bytes, head_type: int) -> bytes:
    """A block's header with another type (a one-byte one) and its CRC-32
    made again: a service header's fields read as a file header's."""
    header = rar5_header(block)
    _, at = rb._read_vint(header, 4)
    rest = header[4:at] + rb.vint(head_type) + header[at + 1:]
    return struct.pack("<I", zlib.crc32(rest)) + rest


class Case(NamedTuple):
    what: str
    refused: bytes
    text: bytes
    twin: bytes
    twin_names: List[bytes]


CASES = [
    # Blocks that the readers step over by other lengths.
    Case("an old comment block with the long-block flag over a file block",
         rar4(FIRST, comment(True, HIDDEN), HIDDEN), BLOCKS_READ_OTHERWISE,
         rar4(FIRST, comment(False, b""), HIDDEN), [b"first.txt", b"hidden.exe"]),
    Case("a recovery record without the long-block flag over a file block",
         rar4(FIRST, short_block(rb.RAR4_RECOVERY_HEAD, recovery_fields(), HIDDEN), HIDDEN), BLOCKS_READ_OTHERWISE,
         rar4(FIRST, rb.rar4_long_block(rb.RAR4_RECOVERY_HEAD, 0, recovery_fields(), HIDDEN)), [b"first.txt"]),
    Case("an old subblock without the long-block flag over a file block",
         rar4(FIRST, short_block(rb.RAR4_OLD_SUBBLOCK_HEAD, struct.pack("<HB", 0x100, 0), HIDDEN), HIDDEN),
         BLOCKS_READ_OTHERWISE,
         rar4(FIRST, rb.rar4_long_block(rb.RAR4_OLD_SUBBLOCK_HEAD, 0, struct.pack("<HB", 0x100, 0), HIDDEN)),
         [b"first.txt"]),
    Case("a main header with the long-block flag over a file block",
         main_long(HIDDEN), BLOCKS_READ_OTHERWISE, main_plain_reserved(len(HIDDEN)), [b"first.txt", b"hidden.exe"]),
    # Quick open blocks: a copy that renames the entry for the RAR tools.
    Case("a quick open copy of a file header under another name",
         rb.rar5_quick_open_archive([QO_A, QO_B], copies=[rar5_header(QO_RENAMED), rar5_header(QO_B)]), QUICK_OPEN,
         rb.rar5_quick_open_archive([QO_A, QO_B]), [b"a.txt", b"b.txt"]),
    # One whose copy turns a service block into a file only the RAR tools see.
    Case("a quick open copy that makes a service header a file header",
         rb.rar5_quick_open_archive([QO_A, QO_SERVICE], copies=[rar5_header(QO_A), retyped(QO_SERVICE, 2)]),
         QUICK_OPEN, rb.rar5_quick_open_archive([QO_A, QO_SERVICE]), [b"a.txt"]),
    # Types: header flags against host attributes.
    Case("RAR: a Unix directory mode without the directory flag",
         rar4(rb.rar4_entry(b"d", attributes=UNIX_DIRECTORY)), FLAGS_TYPE,
         rar4(rb.rar4_entry(b"d", flags=rb.RAR4_FLAG_DIRECTORY, attributes=UNIX_DIRECTORY)), [b"d"]),
    Case("RAR: the directory flag with a Unix file mode",
         rar4(rb.rar4_entry(b"d", flags=rb.RAR4_FLAG_DIRECTORY, attributes=UNIX_FILE)), FLAGS_TYPE,
         rar4(rb.rar4_entry(b"d", attributes=UNIX_FILE)), [b"d"]),
    Case("RAR: the MS-DOS directory attribute without the directory flag",
         rar4(rb.rar4_entry(b"d", host=rb.RAR4_HOST_WIN32, attributes=DOS_DIRECTORY)), FLAGS_TYPE,
         rar4(rb.rar4_entry(b"d", flags=rb.RAR4_FLAG_DIRECTORY, host=rb.RAR4_HOST_WIN32, attributes=DOS_DIRECTORY)),
         [b"d"]),
    Case("RAR: the directory flag with MS-DOS file attributes",
         rar4(rb.rar4_entry(b"d", flags=rb.RAR4_FLAG_DIRECTORY, host=rb.RAR4_HOST_WIN32, attributes=DOS_ARCHIVE)),
         FLAGS_TYPE, rar4(rb.rar4_entry(b"d", host=rb.RAR4_HOST_WIN32, attributes=DOS_ARCHIVE)), [b"d"]),
    Case("RAR: a Unix socket mode", rar4(rb.rar4_entry(b"s", attributes=UNIX_SOCKET)), FLAGS_TYPE,
         rar4(rb.rar4_entry(b"s")), [b"s"]),
    Case("RAR: a Unix FIFO mode", rar4(rb.rar4_entry(b"s", attributes=UNIX_FIFO)), FLAGS_TYPE,
         rar4(rb.rar4_entry(b"s")), [b"s"]),
    Case("RAR: a Unix character device mode", rar4(rb.rar4_entry(b"s", attributes=UNIX_CHARACTER)), FLAGS_TYPE,
         rar4(rb.rar4_entry(b"s")), [b"s"]),
    Case("RAR5: a Unix directory mode without the directory flag",
         rar5(rb.rar5_file(b"d", b"", attributes=UNIX_DIRECTORY)), FLAGS_TYPE,
         rar5(rb.rar5_file(b"d", b"", file_flags=rb.RAR5_FILE_DIRECTORY, attributes=UNIX_DIRECTORY, crc=-1)), [b"d"]),
    Case("RAR5: the directory flag with a Unix file mode",
         rar5(rb.rar5_file(b"d", b"", file_flags=rb.RAR5_FILE_DIRECTORY, attributes=UNIX_FILE, crc=-1)), FLAGS_TYPE,
         rar5(rb.rar5_file(b"d", b"", attributes=UNIX_FILE)), [b"d"]),
    Case("RAR5: the Windows directory attribute without the directory flag",
         rar5(rb.rar5_file(b"d", b"", attributes=DOS_DIRECTORY, host=rb.RAR5_HOST_WINDOWS)), FLAGS_TYPE,
         rar5(rb.rar5_file(b"d", b"", file_flags=rb.RAR5_FILE_DIRECTORY, attributes=DOS_DIRECTORY,
                           host=rb.RAR5_HOST_WINDOWS, crc=-1)), [b"d"]),
    Case("RAR5: the directory flag with Windows file attributes",
         rar5(rb.rar5_file(b"d", b"", file_flags=rb.RAR5_FILE_DIRECTORY, attributes=DOS_ARCHIVE,
                           host=rb.RAR5_HOST_WINDOWS, crc=-1)), FLAGS_TYPE,
         rar5(rb.rar5_file(b"d", b"", attributes=DOS_ARCHIVE, host=rb.RAR5_HOST_WINDOWS)), [b"d"]),
    Case("RAR5: a Unix socket mode", rar5(rb.rar5_file(b"s", b"", attributes=UNIX_SOCKET)), FLAGS_TYPE,
         rar5(rb.rar5_file(b"s", b"")), [b"s"]),
    Case("RAR5: a Unix FIFO mode", rar5(rb.rar5_file(b"s", b"", attributes=UNIX_FIFO)), FLAGS_TYPE,
         rar5(rb.rar5_file(b"s", b"")), [b"s"]),
    # Names.
    Case("RAR5: a Unix name with a backslash", rar5(rb.rar5_file(b"a\\b.txt", b"q")), BACKSLASH,
         rar5(rb.rar5_file(b"a/b.txt", b"q")), [b"a/b.txt"]),
    Case("RAR5: a Windows name with a backslash",
         rar5(rb.rar5_file(b"a\\b.txt", b"q", attributes=DOS_ARCHIVE, host=rb.RAR5_HOST_WINDOWS)), BACKSLASH,
         rar5(rb.rar5_file(b"a/b.txt", b"q", attributes=DOS_ARCHIVE, host=rb.RAR5_HOST_WINDOWS)), [b"a/b.txt"]),
    Case("RAR5: a backslash in a name with a slash", rar5(rb.rar5_file(b"x/a\\b.txt", b"q")), BACKSLASH,
         rar5(rb.rar5_file(b"x/a/b.txt", b"q")), [b"x/a/b.txt"]),
    # Two entries, one path.
    Case("RAR: the same name twice in a row",
         rar4(rb.rar4_entry(b"a.txt", b"one\n"), rb.rar4_entry(b"a.txt", b"two\n")), SAME_PATH,
         rar4(rb.rar4_entry(b"a.txt", b"one\n"), rb.rar4_entry(b"b.txt", b"two\n")), [b"a.txt", b"b.txt"]),
    # The walk goes on past a recovery record too short for a data size,
    # which every reader steps over as 7 bytes.
    Case("RAR: the same name twice, a short recovery record between",
         rar4(rb.rar4_entry(b"a.txt", b"one\n"), rb.rar4_block(rb.RAR4_RECOVERY_HEAD, 0, b""),
              rb.rar4_entry(b"a.txt", b"two\n")), SAME_PATH,
         rar4(rb.rar4_entry(b"a.txt", b"one\n"), rb.rar4_block(rb.RAR4_RECOVERY_HEAD, 0, b""),
              rb.rar4_entry(b"b.txt", b"two\n")), [b"a.txt", b"b.txt"]),
    Case("RAR: a plain name and a Unicode name of the same path",
         rar4(rb.rar4_entry("é.txt".encode(), b"one\n", flags=rb.RAR4_FLAG_UNICODE),
              rb.rar4_entry(rb.rar4_unicode_field("é.txt"), b"two\n", flags=rb.RAR4_FLAG_UNICODE)), SAME_PATH,
         rar4(rb.rar4_entry("é.txt".encode(), b"one\n", flags=rb.RAR4_FLAG_UNICODE),
              rb.rar4_entry(rb.rar4_unicode_field("è.txt"), b"two\n", flags=rb.RAR4_FLAG_UNICODE)),
         ["é.txt".encode(), "è.txt".encode()]),
    Case("RAR: names that differ in their separators only",
         rar4(rb.rar4_entry(b"d\\a.txt", b"one\n", host=rb.RAR4_HOST_WIN32, attributes=DOS_ARCHIVE),
              rb.rar4_entry(b"d/a.txt", b"two\n")), SAME_PATH,
         rar4(rb.rar4_entry(b"d\\a.txt", b"one\n", host=rb.RAR4_HOST_WIN32, attributes=DOS_ARCHIVE),
              rb.rar4_entry(b"d/b.txt", b"two\n")), [b"d/a.txt", b"d/b.txt"]),
    Case("RAR5: the same name twice", rar5(rb.rar5_file(b"a", b"one"), rb.rar5_file(b"a", b"two")), SAME_PATH,
         rar5(rb.rar5_file(b"a", b"one"), rb.rar5_file(b"b", b"two")), [b"a", b"b"]),
]


def views(path: pathlib.Path, scratch: pathlib.Path) -> dict:
    """Every available reader's (name, type) pairs, in its order."""
    found = {
        "unrar": rar_readers.unrar_view(path, pathlib.Path(TEST_TMP)),
        "lsar": rar_readers.lsar_view(path),
        "bsdtar": rar_readers.bsdtar_view(path),
    }
    return {reader: view for reader, view in found.items() if view is not None}


class RarLayout(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_dir("rar-layout-")

    def write(self, name: str, data: bytes) -> pathlib.Path:
        path = self.dir / name
        path.write_bytes(data)
        return path

    def test_refused_before_any_entry(self):
        for case in CASES:
            with self.subTest(case.what):
                path = self.write("refused.rar", case.refused)
                failed = b"archive list failed: " + case.text + b"\n"
                self.assertEqual(run("list", path), (6, b"", failed))
                self.assertEqual(run("dump", path), (6, b"", failed))
                for name in case.twin_names[:1]:
                    self.assertEqual(run("cat", path, key(name)),
                                     (6, b"", b"archive read failed: " + case.text + b"\n"))

    def test_twins_list(self):
        for case in CASES:
            with self.subTest(case.what):
                path = self.write("twin.rar", case.twin)
                listed = run("list", path)
                self.assertEqual((listed.status, [line.name for line in parse_listing(listed.stdout)],
                                  listed.stderr), (0, case.twin_names, b""))

    def test_readers_part_on_the_refused_and_agree_on_the_twins(self):
        """The readers' listings of a refused fixture are not all one (for
        a backslash or one path twice: the files unar writes against the
        entries lsar lists); of its twin they are one, and quorvane's
        listing."""
        for case in CASES:
            with self.subTest(case.what):
                refused = views(self.write("refused.rar", case.refused), self.dir)
                twin_path = self.write("twin.rar", case.twin)
                twin = views(twin_path, self.dir)
                if len(refused) < 2:
                    self.skipTest("fewer than two other readers are installed")
                listed = parse_listing(run("list", twin_path).stdout)
                ours = [(line.name.decode(), line.type) for line in listed]
                for reader, view in twin.items():
                    self.assertEqual(view, ours, reader)
                if case.text in (BACKSLASH, SAME_PATH):
                    # The listings may agree; the paths unar writes do not.
                    listed_files = refused.get("lsar")
                    written = rar_readers.unar_paths(self.dir / "refused.rar", self.dir)
                    if listed_files is None or written is None:
                        continue
                    self.assertNotEqual(sorted(name for name, kind in written if kind == "F"),
                                        sorted(name for name, kind in listed_files if kind == "F"))
                else:
                    self.assertGreater(len({repr(view) for view in refused.values()}), 1, refused)

    def test_plain_names_in_the_writers_code_page(self):
        """A RAR v4 name without the Unicode flag is in the code page of the
        system that wrote it: RAR on MS-DOS and Windows writes the OEM code
        page (CP437 here), where 0x82 is é, and the tools there extract
        both entries below to one file. Its bytes as they stand are a name
        too (as the RAR tools on Linux take them)."""
        plain = rb.rar4_entry(b"caf\x82.txt", b"one\n", host=rb.RAR4_HOST_WIN32, attributes=DOS_ARCHIVE)
        for what, other, refused in [
                ("the same name in UTF-8", rb.rar4_entry("café.txt".encode(), b"two\n", flags=rb.RAR4_FLAG_UNICODE),
                 True),
                ("the same bytes", rb.rar4_entry(b"caf\x82.txt", b"two\n"), True),
                ("another name", rb.rar4_entry("cafè.txt".encode(), b"two\n", flags=rb.RAR4_FLAG_UNICODE), False)]:
            with self.subTest(what):
                path = self.write("code-page.rar", rar4(plain, other))
                listed = run("list", path)
                if refused:
                    self.assertEqual(listed, (6, b"", b"archive list failed: " + SAME_PATH + b"\n"))
                else:
                    self.assertEqual((listed.status, len(parse_listing(listed.stdout))), (0, 2))

    def test_a_mode_without_a_type_is_a_file(self):
        """A Unix mode without type bits (as some writers leave it) is a
        file to unrar, to unar and in the listing: not refused."""
        for what, data in [("RAR", rar4(rb.rar4_entry(b"s", b"abc", attributes=UNIX_NO_TYPE))),
                           ("RAR5", rar5(rb.rar5_file(b"s", b"abc", attributes=UNIX_NO_TYPE)))]:
            with self.subTest(what):
                path = self.write("no-type.rar", data)
                listed = run("list", path)
                self.assertEqual((listed.status, [(line.type, line.name) for line in parse_listing(listed.stdout)]),
                                 (0, [("F", b"s")]))
                self.assertEqual(run("cat", path, key(b"s")), (0, b"abc", b""))
                for reader, view in (("unrar", rar_readers.unrar_view(path, pathlib.Path(TEST_TMP))),
                                     ("lsar", rar_readers.lsar_view(path))):
                    if view is not None:
                        self.assertEqual(view, [("s", "F")], reader)

    def test_quick_open_blocks_rar_wrote(self):
        """Archives RAR wrote with a quick open block list; with a name
        changed in the block's copy alone (CRC-32s made again) the RAR
        tools list the changed name, and the archive is refused."""
        archives = [(path, b"elf-Linux", b"ELF-Linux") for path in
                    libarchive_samples(["test_read_format_rar5_arm.rar"], self.dir / "samples")]
        peer = PEER_DIR / "rarfile" / "rar5-quick-open.rar"
        if peer.is_file():
            archives.append((peer, b"stest1.txt", b"STEST1.TXT"))
        for path, old, new in archives:
            with self.subTest(path.name):
                listed = run("list", path)
                self.assertEqual((listed.status, listed.stderr), (0, b""))
                names = [line.name for line in parse_listing(listed.stdout)]
                self.assertTrue(any(old in name for name in names), names)
                tampered = self.write("tampered.rar", rb.rar5_rename_in_quick_open(path.read_bytes(), old, new))
                self.assertEqual(run("list", tampered),
                                 (6, b"", b"archive list failed: " + QUICK_OPEN + b"\n"))
                seen = rar_readers.unrar_view(tampered, pathlib.Path(TEST_TMP))
                if seen is not None:
                    self.assertEqual([name.encode() for name, _ in seen],
                                     [name.replace(old, new) for name in names])

    def test_the_rar_tools_read_the_hidden_entries(self):
        """Where a block's length hides a file block from libarchive or
        shows it, or a quick open copy renames an entry, the RAR tools'
        entries are not libarchive's (bsdtar's)."""
        expected = {
            "an old comment block with the long-block flag over a file block": ["first.txt", "hidden.exe"],
            "a recovery record without the long-block flag over a file block": ["first.txt"],
            "a quick open copy of a file header under another name": ["x.exe", "b.txt"],
            "a quick open copy that makes a service header a file header": ["a.txt", "extra.exe"],
        }
        for case in CASES:
            if case.what not in expected:
                continue
            with self.subTest(case.what):
                entries = rar_readers.unrar_entries(self.write("refused.rar", case.refused), pathlib.Path(TEST_TMP))
                if entries is None:
                    self.skipTest("node-unrar-js is not to be had")
                names = [name for name, kind, _ in entries if kind != "!"]
                self.assertEqual(names, expected[case.what])
                other = rar_readers.bsdtar_view(self.dir / "refused.rar")
                if other is not None:
                    self.assertNotEqual([name for name, kind in other if kind != "!"], names)


if __name__ == "__main__":
    unittest.main()
