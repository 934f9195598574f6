"""Solid RAR v4 archives read as unrar and unar read them
(scripts/libarchive-patches/0017-rar-solid-archives.patch). The reader
refused every header with the solid flag, so `list` stopped at the second
file of a solid archive, and at the service header (a comment, an owner)
after the first file of archives that are not solid but flag those headers.

Now a solid file's data goes on from the decoder state the files before it
left: `list` reads headers only (it decodes nothing), `cat` of a later entry
decodes every entry before it once without writing it out, and `dump` reads
them all in one pass. A damaged, cut or encrypted entry fails with the
reader's text, and the entries that go on from it fail too (their state is
gone): never other bytes with status 0.

The archives come from the peer corpus (<project root>/../shared/
peer-archives; skipped when it is absent) and are held to unar's extraction,
lsar's listing and, where npm can install it, RARLAB's unrar (node-unrar-js).
RAR v4 compression cannot be written here (there is no `rar` tool), so the
damaged, cut and encrypted fixtures are copies of those archives, changed in
a scratch folder at test time; none is kept in the repository."""
import json
import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import unittest
import zlib
from typing import Dict, List, Tuple

import rar_blocks
import rar_readers
from quorvane_test import key, parse_listing, run, scratch_dir

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "cli"))
from test_dump import parse_dump  # noqa: E402 - the strict reader of `dump` output

PEER_DIR = pathlib.Path(__file__).resolve().parents[2].parent / "shared" / "peer-archives"
# Solid archives, and two that are not but flag their service headers
# (rar3-owner, rar3-comment-plain).
PEERS = ["rarfile/rar3-solid.rar", "sharpcompress/Rar.solid.rar", "sharpcompress/Rar.comment.rar",
         "rarfile/rar3-owner.rar", "rarfile/rar3-comment-plain.rar", "rarfile/unicode.rar",
         "junrar/solid/rar4-solid.rar"]
# Solid archives of three compressed files or more, for the derived fixtures.
STREAMS = ["sharpcompress/Rar.solid.rar", "junrar/solid/rar4-solid.rar"]

FHD_PASSWORD = 0x0004
FHD_SOLID = 0x0010
DAMAGED_BEFORE = (b"archive read failed: Solid RAR entry cannot be read: "
                  b"the data before it is damaged\n")
ENCRYPTED_BEFORE = b"archive read failed: Reading encrypted data is not currently supported\n"
ENCRYPTED = b"archive read failed: entry is encrypted\n"
READ_FAILED = re.compile(rb"\Aarchive read failed: [^\n]+\n\Z")
TRUNCATED = b"archive list failed: Truncated RAR archive\n"
# Anonymous mappings of at least this size hold a decoder window (glibc maps
# allocations this large by themselves); the solid archives' windows are
# 1 MiB.
WINDOW_MAPPING = 1 << 20


def peer(name: str) -> pathlib.Path:
    path = PEER_DIR / name
    if not path.is_file():
        raise unittest.SkipTest("%s is not in the peer corpus" % name)
    return path


def file_blocks(data: bytes) -> List[rar_blocks.Block]:
    return [b for b in rar_blocks.rar_blocks(data) if b.head_type == rar_blocks.RAR4_FILE_HEAD]


def data_area(data: bytes, block: rar_blocks.Block) -> Tuple[int, int]:
    """Where a file block's packed data lies: after its header."""
    return block.start + struct.unpack_from("<H", data, block.start + 5)[0], block.end


def with_flags(data: bytes, index: int, set_bits: int = 0, clear_bits: int = 0) -> bytes:
    """The archive with the header flags of its file `index` changed, and
    that header's CRC made right again."""
    out = bytearray(data)
    block = file_blocks(data)[index]
    flags = (struct.unpack_from("<H", out, block.start + 3)[0] | set_bits) & ~clear_bits
    struct.pack_into("<H", out, block.start + 3, flags)
    size = struct.unpack_from("<H", out, block.start + 5)[0]
    struct.pack_into("<H", out, block.start, zlib.crc32(bytes(out[block.start + 2:block.start + size])) & 0xFFFF)
    return bytes(out)


def unar_extract(path: pathlib.Path, into: pathlib.Path) -> Tuple[int, Dict[str, bytes]]:
    """unar's status and the files it wrote, by their paths."""
    shutil.rmtree(into, ignore_errors=True)
    into.mkdir(parents=True)
    done = subprocess.run(["unar", "-q", "-D", "-f", "-o", str(into), str(path)],
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=120)
    files = {}
    for root, _, names in os.walk(into):
        for name in names:
            full = pathlib.Path(root) / name
            files[str(full.relative_to(into))] = full.read_bytes()
    return done.returncode, files


def lsar_entries(path: pathlib.Path) -> List[Tuple[bytes, int]]:
    done = subprocess.run(["lsar", "-j", str(path)], capture_output=True, timeout=120)
    listing = json.loads(done.stdout.decode("utf-8", "surrogateescape"))
    return [(e["XADFileName"].encode("utf-8", "surrogateescape").rstrip(b"/"), e.get("XADFileSize", 0))
            for e in listing["lsarContents"]]


def regular_files(listing: bytes) -> list:
    return [line for line in parse_listing(listing) if line.type == "F"]


@unittest.skipUnless(PEER_DIR.is_dir(), "the peer corpus (../shared/peer-archives) is absent")
@unittest.skipUnless(shutil.which("unar") and shutil.which("lsar"), "unar and lsar are not installed")
class PeerArchives(unittest.TestCase):
    """Each archive reads whole, as the other readers read it."""

    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_dir("rar-solid-")

    def test_list_gives_the_names_and_sizes_lsar_gives(self):
        for name in PEERS:
            with self.subTest(name):
                path = peer(name)
                listed = run("list", path)
                self.assertEqual((listed.status, listed.stderr), (0, b""))
                self.assertEqual([(line.name, line.size) for line in parse_listing(listed.stdout)],
                                 lsar_entries(path))

    def test_cat_of_every_entry_gives_what_unar_extracts(self):
        for name in PEERS:
            with self.subTest(name):
                path = peer(name)
                status, extracted = unar_extract(path, self.dir / "unar")
                self.assertEqual(status, 0)
                files = regular_files(run("list", path).stdout)
                self.assertEqual(sorted(f.name.decode() for f in files), sorted(extracted))
                for line in files:
                    self.assertEqual(run("cat", path, line.key), (0, extracted[line.name.decode()], b""),
                                     line.name)

    def test_cat_gives_what_unrar_extracts(self):
        for name in PEERS:
            with self.subTest(name):
                path = peer(name)
                entries = rar_readers.unrar_entries(path, self.dir)
                if entries is None:
                    self.skipTest("node-unrar-js cannot be installed here")
                data = {n.encode(): d for n, kind, d in entries if kind == "F"}
                files = regular_files(run("list", path).stdout)
                self.assertEqual(sorted(f.name for f in files), sorted(data))
                for line in files:
                    self.assertEqual(run("cat", path, line.key), (0, data[line.name], b""), line.name)

    def test_dump_reads_every_entry_in_one_pass_as_cat_does(self):
        for name in PEERS:
            with self.subTest(name):
                path = peer(name)
                dumped = run("dump", path)
                self.assertEqual((dumped.status, dumped.stderr), (0, b""))
                entries = parse_dump(dumped.stdout).entries
                listed = parse_listing(run("list", path).stdout)
                self.assertEqual([e.line for e in entries], listed)
                for entry in entries:
                    if entry.line.type == "F":
                        self.assertIsNone(entry.failure)
                        self.assertEqual(entry.data, run("cat", path, entry.line.key).stdout)

    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    @unittest.skipIf(os.environ.get("QUORVANE_SANITIZER_BUILD") == "1",
                     "a sanitizer's allocator maps memory in chunks of its own")
    def test_list_decodes_nothing(self):
        # Decoding needs the window of the archive's dictionary, 1 MiB, a
        # mapping of its own: `cat` of the last entry decodes every entry
        # and maps it; `list` and `stat` never do.
        path = peer("sharpcompress/Rar.solid.rar")

        def largest_mapping(*args) -> int:
            log = self.dir / "mmap.log"
            done = subprocess.run(["strace", "-f", "-qq", "-e", "trace=mmap", "-o", str(log),
                                   os.environ["QUORVANE_BIN"]] + [str(a) for a in args],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
            self.assertEqual(done.returncode, 0, args)
            sizes = [int(m.group(1)) for m in re.finditer(r"mmap\(NULL, (\d+), [^\n]*MAP_ANONYMOUS",
                                                          log.read_text())]
            return max(sizes, default=0)

        last = regular_files(run("list", path).stdout)[-1]
        self.assertGreaterEqual(largest_mapping("cat", path, last.key), WINDOW_MAPPING)
        self.assertLess(largest_mapping("list", path), WINDOW_MAPPING)
        # Nor does stat, which describes every entry without its data.
        self.assertLess(largest_mapping("stat", path), WINDOW_MAPPING)


@unittest.skipUnless(PEER_DIR.is_dir(), "the peer corpus (../shared/peer-archives) is absent")
@unittest.skipUnless(shutil.which("unar"), "unar is not installed")
class DerivedArchives(unittest.TestCase):
    """Copies of solid archives with one entry damaged, cut or marked
    encrypted; each peer archive is the near twin every reader reads whole
    (PeerArchives above)."""

    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_dir("rar-solid-derived-")

    def derive(self, name: str, change) -> Tuple[pathlib.Path, pathlib.Path, bytes]:
        """The original, its changed copy and the original's listing."""
        original = peer(name)
        path = self.dir / ("changed-" + original.name)
        path.write_bytes(change(original.read_bytes()))
        whole = run("list", original)
        self.assertEqual(whole.status, 0)
        return original, path, whole.stdout

    def test_damaged_entry_fails_and_so_do_the_entries_after_it(self):
        def flip(data: bytes) -> bytes:
            start, end = data_area(data, file_blocks(data)[1])
            out = bytearray(data)
            out[(start + end) // 2] ^= 0x55
            return bytes(out)

        for name in STREAMS:
            with self.subTest(name):
                original, path, listing = self.derive(name, flip)
                files = regular_files(listing)
                # The headers are whole: the listing is the original's.
                self.assertEqual(run("list", path), (0, listing, b""))
                self.assertEqual(run("cat", path, files[0].key), run("cat", original, files[0].key))
                second = run("cat", path, files[1].key)
                self.assertEqual((second.status, second.stdout), (6, b""))
                self.assertRegex(second.stderr, READ_FAILED)
                self.assertNotEqual(second.stderr, DAMAGED_BEFORE)
                for line in files[2:]:
                    self.assertEqual(run("cat", path, line.key), (6, b"", DAMAGED_BEFORE), line.name)
                dumped = run("dump", path)
                self.assertEqual((dumped.status, dumped.stderr), (9, b""))
                entries = [e for e in parse_dump(dumped.stdout).entries if e.line.type == "F"]
                self.assertEqual(entries[0].data, run("cat", original, files[0].key).stdout)
                self.assertIsNone(entries[0].failure)
                self.assertEqual(entries[1].failure, second.stderr[len(b"archive read failed: "):-1])
                for entry in entries[2:]:
                    self.assertEqual(entry.failure, DAMAGED_BEFORE[len(b"archive read failed: "):-1])
                # unar fails on it too.
                self.assertNotEqual(unar_extract(path, self.dir / "unar")[0], 0)

    def test_archive_cut_inside_the_third_entry(self):
        def cut(data: bytes) -> bytes:
            start, end = data_area(data, file_blocks(data)[2])
            return data[:(start + end) // 2]

        for name in STREAMS:
            with self.subTest(name):
                original, path, listing = self.derive(name, cut)
                files = regular_files(listing)
                kept = b"".join(listing.splitlines(keepends=True)[:3])
                self.assertEqual(run("list", path), (6, kept, TRUNCATED))
                for line in files[:2]:
                    self.assertEqual(run("cat", path, line.key), run("cat", original, line.key))
                third = run("cat", path, files[2].key)
                self.assertEqual((third.status, third.stdout), (6, b""))
                self.assertRegex(third.stderr, READ_FAILED)
                dumped = run("dump", path)
                self.assertEqual((dumped.status, dumped.stderr), (6, TRUNCATED))
                entries = parse_dump(dumped.stdout).entries
                self.assertEqual([e.line for e in entries], files[:3])
                self.assertEqual([e.failure for e in entries[:2]], [None, None])
                self.assertEqual(entries[2].failure, third.stderr[len(b"archive read failed: "):-1])
                self.assertNotEqual(unar_extract(path, self.dir / "unar")[0], 0)

    def test_encrypted_data_ends_the_stream(self):
        # The header flag alone marks the data encrypted; no reader takes the
        # entry without a passphrase, and no entry after it can be decoded.
        name = "junrar/solid/rar4-solid.rar"
        for encrypted in ([0], list(range(9))):
            with self.subTest(encrypted=encrypted):
                original, path, listing = self.derive(
                    name, lambda data: _marked(data, encrypted))
                self.assertEqual(run("list", path), (0, listing, b""))
                for index, line in enumerate(regular_files(listing)):
                    expected = ENCRYPTED if index in encrypted else ENCRYPTED_BEFORE
                    self.assertEqual(run("cat", path, line.key), (6, b"", expected), line.name)
                self.assertNotEqual(unar_extract(path, self.dir / "unar")[0], 0)

    def test_file_without_the_solid_flag_starts_afresh(self):
        # The fifth file's data goes on from the fourth's; read as the start
        # of a stream of its own, it is not a stream, and the files that go
        # on from it fail too. The files before it read as before.
        name = "junrar/solid/rar4-solid.rar"
        original, path, listing = self.derive(name, lambda data: with_flags(data, 4, clear_bits=FHD_SOLID))
        files = regular_files(listing)
        for line in files[:4]:
            self.assertEqual(run("cat", path, line.key), run("cat", original, line.key))
        fifth = run("cat", path, files[4].key)
        self.assertEqual((fifth.status, fifth.stdout), (6, b""))
        self.assertRegex(fifth.stderr, READ_FAILED)
        for line in files[5:]:
            self.assertEqual(run("cat", path, line.key), (6, b"", DAMAGED_BEFORE), line.name)
        # unar fails on it too, and writes none of the fifth file's bytes.
        status, extracted = unar_extract(path, self.dir / "unar")
        self.assertNotEqual(status, 0)
        self.assertNotEqual(extracted.get(files[4].name.decode()), run("cat", original, files[4].key).stdout)


def _marked(data: bytes, indexes: List[int]) -> bytes:
    for index in indexes:
        data = with_flags(data, index, set_bits=FHD_PASSWORD)
    return data


if __name__ == "__main__":
    unittest.main()
