"""A RAR or RAR5 archive that ends too early is reported, not passed off as
whole (scripts/libarchive-patches/0003-rar-rar5-cut-archive-is-truncated.patch):
`list` prints the entries before the cut and ends with status 6, never with
0 and fewer entries; `cat` ends with 0 only after the entry's exact bytes
(which cut ZIP archives are held to as well).

The one place where a cut cannot be told from a whole archive: old RAR v4
writers leave out the end of archive block, so a RAR v4 file that ends
exactly where a block would start lists with 0. Every RAR5 writer writes
the end block, and a RAR5 file without it is truncated."""
import concurrent.futures
import os
import pathlib
import unittest
from typing import Dict, List, NamedTuple, Optional

import rar_blocks
from quorvane_test import key, libarchive_samples, parse_listing, run, scratch_dir
from rar_blocks import RarEntry

ENTRIES = [RarEntry(b"one.txt", b"first entry\n" * 4),
           RarEntry(b"two.txt", b"second\n" * 9),
           RarEntry(b"three.txt", b"third " * 20)]
FORMATS = {"RAR": rar_blocks.rar4_stored, "RAR5": rar_blocks.rar5_stored}
FILE_HEADS = (rar_blocks.RAR4_FILE_HEAD, rar_blocks.RAR5_FILE_HEAD)


def listing(entries) -> bytes:
    return b"".join(b"F\t%d\t%s\n" % (len(e.data), key(e.name).encode()) for e in entries)


def file_blocks(data: bytes) -> List[rar_blocks.Block]:
    return [b for b in rar_blocks.rar_blocks(data) if b.head_type in FILE_HEADS]


class CutFixtures(unittest.TestCase):
    """Three stored entries, cut in each kind of place."""

    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_dir("rar-cut-")

    def archive(self, name: str, data: bytes) -> pathlib.Path:
        path = self.dir / name
        path.write_bytes(data)
        return path

    def test_whole_archives_list_every_entry(self):
        cases = [("RAR", rar_blocks.rar4_stored(ENTRIES)),
                 ("RAR without its end block", rar_blocks.rar4_stored(ENTRIES, end_block=False)),
                 ("RAR5", rar_blocks.rar5_stored(ENTRIES))]
        for what, data in cases:
            with self.subTest(what):
                self.assertEqual(run("list", self.archive("whole.rar", data)),
                                 (0, listing(ENTRIES), b""))

    def test_cut_inside_a_header(self):
        # (format, offset into the second file's block) -> the text after
        # "archive list failed: ".
        cases = [("RAR", 3, b"Truncated RAR archive"),         # in the base header
                 ("RAR", 12, b"Truncated RAR archive"),        # in the fixed part
                 ("RAR", 35, b"Truncated RAR archive"),        # in the name
                 ("RAR5", 2, b"Truncated RAR5 archive"),       # in the header CRC
                 ("RAR5", 6, b"Truncated RAR5 archive"),       # in the fixed part
                 ("RAR5", 20, b"Truncated RAR5 archive")]      # in the name
        for fmt, into, text in cases:
            with self.subTest(fmt=fmt, into=into):
                data = FORMATS[fmt](ENTRIES)
                cut = data[:file_blocks(data)[1].start + into]
                self.assertEqual(run("list", self.archive("header.rar", cut)),
                                 (6, listing(ENTRIES[:1]), b"archive list failed: " + text + b"\n"))

    def test_cut_at_a_block_boundary(self):
        # RAR v4 cannot tell it from an archive without its end block.
        for fmt, expected in (("RAR", (0, listing(ENTRIES[:1]), b"")),
                              ("RAR5", (6, listing(ENTRIES[:1]),
                                        b"archive list failed: Truncated RAR5 archive\n"))):
            with self.subTest(fmt):
                data = FORMATS[fmt](ENTRIES)
                cut = data[:file_blocks(data)[1].start]
                self.assertEqual(run("list", self.archive("boundary.rar", cut)), expected)
        rar5 = rar_blocks.rar5_stored(ENTRIES, end_block=False)
        self.assertEqual(run("list", self.archive("no-end.rar", rar5)),
                         (6, listing(ENTRIES), b"archive list failed: Truncated RAR5 archive\n"))

    def test_cut_inside_the_data_of_an_entry(self):
        # The entry is listed (its header is whole); the archive is not.
        # RAR5's text is libarchive's own, from the skip over the data.
        for index in (0, len(ENTRIES) - 1):
            for fmt, text in (("RAR", b"Truncated RAR archive"),
                              ("RAR5", b"Truncated input file (needed %d bytes, only 0 available)"
                               % len(ENTRIES[index].data))):
                with self.subTest(fmt=fmt, entry=index):
                    data = FORMATS[fmt](ENTRIES)
                    path = self.archive("data.rar", data[:file_blocks(data)[index].end - 5])
                    self.assertEqual(run("list", path), (6, listing(ENTRIES[:index + 1]),
                                                         b"archive list failed: " + text + b"\n"))
                    before = run("cat", path, key(ENTRIES[0].name))
                    if index > 0:
                        self.assertEqual(before, (0, ENTRIES[0].data, b""))
                    cut = run("cat", path, key(ENTRIES[index].name))
                    self.assertEqual(cut.status, 6)
                    self.assertEqual(cut.stdout, b"")
                    self.assertRegex(cut.stderr, rb"\Aarchive read failed: [^\n]+\n\Z")


# ---- the cut test over libarchive's samples -------------------------------------

ZIP_SIGNATURE = b"PK\x03\x04"
HEAD_CUTS = 64          # RAR: every offset of the first bytes (signature, main header)
TAIL_CUTS = 32          # ZIP: every offset of the last bytes (the end record)
SPREAD_CUTS = 24        # evenly over the rest


class Sample(NamedTuple):
    path: pathlib.Path
    data: bytes
    is_rar: bool                      # else ZIP
    listing: bytes                    # of the whole archive, status 0
    contents: Dict[str, bytes]        # F key -> whole bytes, where `cat` gives them
    boundaries: frozenset             # offsets a RAR v4 cut may end at and list 0


def cut_points(sample: Sample) -> List[int]:
    """SPREAD_CUTS offsets evenly over the file, and: RAR, every offset of
    its first HEAD_CUTS bytes, a few inside every block (its header's first
    bytes, its middle, its last byte) and both ends of every block; ZIP,
    every offset of its last TAIL_CUTS bytes (the end record a reader looks
    for; a ZIP cut before it fails to open)."""
    size = len(sample.data)
    points = set(size * i // (SPREAD_CUTS + 1) for i in range(1, SPREAD_CUTS + 1))
    if not sample.is_rar:
        points.update(range(max(1, size - TAIL_CUTS), size))
        return sorted(points)
    points.update(range(1, min(HEAD_CUTS, size)))
    try:
        blocks = rar_blocks.rar_blocks(sample.data)
    except ValueError:
        blocks = []
    for block in blocks:
        points.update((block.start, block.start + 1, block.start + 5,
                       (block.start + block.end) // 2, block.end - 1, block.end))
    return sorted(p for p in points if 0 < p < size and p not in sample.boundaries)


def load_sample(path: pathlib.Path) -> Optional[Sample]:
    """The sample, if it is a RAR, RAR5 or ZIP archive that lists whole
    with 0."""
    data = path.read_bytes()
    is_rar = rar_blocks.RAR4_SIGNATURE in data or rar_blocks.RAR5_SIGNATURE in data
    if not is_rar and ZIP_SIGNATURE not in data:
        return None
    whole = run("list", path)
    if whole.status != 0:
        return None
    contents = {}
    for line in parse_listing(whole.stdout):
        if line.type == "F" and line.key not in contents:
            fetched = run("cat", path, line.key)
            if fetched.status == 0:
                contents[line.key] = fetched.stdout
    boundaries: frozenset = frozenset()
    if rar_blocks.is_rar4(data):
        try:
            boundaries = frozenset(b.end for b in rar_blocks.rar_blocks(data))
        except ValueError:
            return None  # where its blocks are is unknown: no cut can be judged
    return Sample(path, data, is_rar, whole.stdout, contents, boundaries)


def judge_cut(sample: Sample, point: int, into: pathlib.Path) -> Optional[str]:
    """Cuts the sample after `point` bytes; `list` with 0 must name every
    entry (RAR, RAR5: a cut ZIP may rightly be read through another end
    record its tail holds, such as a stored inner ZIP's), and `cat` of the
    last entry listed, with 0, must give that entry's bytes. Returns what
    went wrong, or None."""
    path = into / ("%s.%d" % (sample.path.name, point))
    path.write_bytes(sample.data[:point])
    try:
        listed = run("list", path, timeout=60)
        if sample.is_rar and listed.status == 0 and listed.stdout != sample.listing:
            return "%s cut at %d: list exits 0 with %d of %d entries" % (
                sample.path.name, point, listed.stdout.count(b"\n"), sample.listing.count(b"\n"))
        keys = [line.key for line in parse_listing(listed.stdout) if line.type == "F"]
        if keys and keys[-1] in sample.contents:
            fetched = run("cat", path, keys[-1], timeout=60)
            if fetched.status == 0 and fetched.stdout != sample.contents[keys[-1]]:
                return "%s cut at %d: cat exits 0 with %d bytes in place of %d" % (
                    sample.path.name, point, len(fetched.stdout), len(sample.contents[keys[-1]]))
        return None
    finally:
        path.unlink()


class CutSamples(unittest.TestCase):
    """libarchive's own RAR, RAR5 and ZIP samples that list whole with 0,
    cut at many places each: every cut either fails or still names every
    entry, and never hands out other bytes for an entry."""

    def test_every_cut_sample_fails_or_lists_every_entry(self):
        work = scratch_dir("rar-cut-samples-")
        paths = libarchive_samples(["*rar*", "*.zip", "*.zipx"], work / "samples")
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
            samples = [s for s in pool.map(load_sample, paths) if s is not None]
            # Debian's 3.7.4 has some 30 such RAR and RAR5 samples, volumes
            # of a set (refused) not counted.
            self.assertGreater(sum(1 for s in samples if s.is_rar), 25)
            cuts = [(s, p) for s in samples for p in cut_points(s)]
            cut_dir = work / "cuts"
            cut_dir.mkdir()
            problems = [p for p in pool.map(lambda job: judge_cut(*job, cut_dir), cuts) if p]
        if problems:
            self.fail("%d of %d cuts of %d samples:\n%s" % (
                len(problems), len(cuts), len(samples), "\n".join(problems[:40])))


if __name__ == "__main__":
    unittest.main()
