"""`dump`: every entry's listing line and, for regular entries, their data
in chunks closed by "0" or "!MESSAGE", in one confined run. The output is
read by a strict parser and held against `list` and `cat` run separately."""
import base64
import concurrent.futures
import os
import pathlib
import re
import signal
import subprocess
import unittest
from typing import List, NamedTuple, Optional

import fixtures
import hostile
from fixtures import BZIP2, DEFLATED, FLAG_ENCRYPTED, FLAG_UTF8, STORED, XZ, ZSTD, ZipMember
from quorvane_test import BIN, Line, key, libarchive_samples, parse_listing, run, scratch_dir

MAX_CHUNK = 65536
LISTING_LINE = re.compile(rb"([FDLS])\t(-1|0|[1-9][0-9]*)\t"
                          rb"((?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?)")
CHUNK_LENGTH = re.compile(rb"[1-9][0-9]{0,4}")
WRITE_FAILED = (5, b"stdout write failed\n")
# Statuses after which the output may stop inside an entry.
CUT_SHORT_STATUSES = (5,)


class Dumped(NamedTuple):
    line: Line
    data: Optional[bytes]     # the chunks joined; None for entries other than F
    failure: Optional[bytes]  # MESSAGE of the closing "!" line; None when it is "0"


class Parsed(NamedTuple):
    entries: List[Dumped]
    cut_short: bool           # the output stops inside an entry


class FramingError(AssertionError):
    pass


def listing_line(raw: bytes) -> Line:
    match = LISTING_LINE.fullmatch(raw)
    if match is None:
        raise FramingError(f"not a listing line: {raw[:100]!r}")
    letter, size, entry_key = match.groups()
    name = base64.b64decode(entry_key, validate=True)
    if base64.b64encode(name) != entry_key:
        raise FramingError(f"not a canonical entry key: {entry_key[:100]!r}")
    return Line(letter.decode(), int(size), name, entry_key.decode())


def parse_dump(out: bytes, may_stop_short: bool = False) -> Parsed:
    """Reads `dump` output by its framing alone. Every rule is checked: the
    listing line, the data section of F entries only, chunk lengths in
    decimal from 1 to 65536 without sign or leading zero, every chunk but
    the last of a section full (the chunking `cat` writes with), and the
    closing line "0" or "!" with a message that holds no line break.
    The output may stop inside an entry only when `may_stop_short`."""
    entries: List[Dumped] = []
    pos = 0

    def take_line() -> Optional[bytes]:
        nonlocal pos
        end = out.find(b"\n", pos)
        if end < 0:
            return None
        line, pos = out[pos:end], end + 1
        return line

    def stopped(what: str) -> Parsed:
        if not may_stop_short:
            raise FramingError(f"output ends inside {what} at byte {pos}")
        return Parsed(entries, True)

    while pos < len(out):
        raw = take_line()
        if raw is None:
            return stopped("a listing line")
        line = listing_line(raw)
        if line.type != "F":
            entries.append(Dumped(line, None, None))
            continue
        chunks: List[bytes] = []
        while True:
            raw = take_line()
            if raw is None:
                return stopped(f"the data of {line.name!r}")
            if raw == b"0" or raw.startswith(b"!"):
                break
            if CHUNK_LENGTH.fullmatch(raw) is None or int(raw) > MAX_CHUNK:
                raise FramingError(f"not a chunk length or closing line: {raw[:100]!r}")
            if chunks and len(chunks[-1]) != MAX_CHUNK:
                raise FramingError(f"a chunk follows a short one in {line.name!r}")
            length = int(raw)
            if len(out) - pos < length:
                return stopped(f"a chunk of {line.name!r}")
            chunks.append(out[pos:pos + length])
            pos += length
        failure = raw[1:] if raw.startswith(b"!") else None
        entries.append(Dumped(line, b"".join(chunks), failure))
    return Parsed(entries, False)


def failure_message(cat_stderr: bytes) -> bytes:
    """What `dump` says after "!" where `cat` says "archive read failed: ..."."""
    prefix = b"archive read failed: "
    if not cat_stderr.startswith(prefix) or not cat_stderr.endswith(b"\n"):
        raise AssertionError(f"not a read failure: {cat_stderr!r}")
    return cat_stderr[len(prefix):-1].replace(b"\n", b" ")


def sample_data(seed: int, size: int) -> bytes:
    out = bytearray()
    x = seed
    while len(out) < size:
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out += (b"word%d " % (x % 97)) if x % 3 else bytes([x & 0xFF]) * (x % 13)
    return bytes(out[:size])


class Framing(unittest.TestCase):
    """The parser the other tests rely on refuses what breaks the framing."""

    def test_refuses_broken_framing(self):
        good = b"F\t3\tYQ==\n3\nabc0\n"
        self.assertEqual(parse_dump(good).entries[0].data, b"abc")
        cases = [
            b"F\t3\tYQ==\n03\nabc0\n",            # leading zero
            b"F\t3\tYQ==\n+3\nabc0\n",            # sign
            b"F\t0\tYQ==\n0\n0\n",                # an empty chunk... is the closing line; then junk
            b"F\t3\tYQ==\n65537\n" + bytes(65537) + b"0\n",
            b"F\t3\tYQ==\n1\na2\nbc0\n",          # a chunk after a short one
            b"F\t3\tYQ==\n3\nabc",                # no closing line
            b"F\t3\tYQ==\n3\nab",                 # cut inside a chunk
            b"D\t0\tYS8=\n0\n",                   # a data section for a directory
            b"F\t3\tYR==\n3\nabc0\n",             # a key that is not canonical
            b"F\t3\tYQ==\n3\nabc0\nX",            # junk after the last entry
            b"F\t3\tYQ==\n3\nabc1\n",             # closing line other than 0 or !
        ]
        for data in cases:
            with self.subTest(data=data[:40]):
                with self.assertRaises(FramingError):
                    parse_dump(data)
        self.assertTrue(parse_dump(b"F\t3\tYQ==\n3\nab", may_stop_short=True).cut_short)


class DumpedArchives(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_dir("dump-")

    def archive(self, name, data):
        path = self.dir / name
        path.write_bytes(data)
        return path

    def dump(self, path) -> tuple:
        result = run("dump", path)
        parsed = parse_dump(result.stdout, result.status in CUT_SHORT_STATUSES)
        return result, parsed

    def test_outcomes(self):
        good = sample_data(1, 150000)
        members = [
            ZipMember(b"dir/", mode=0o040755),
            ZipMember(b"dir/big.bin", good, method=DEFLATED),
            ZipMember(b"secret", b"data" * 100, flags=FLAG_ENCRYPTED),
            ZipMember(b"link", b"dir/big.bin", mode=0o120777),
            ZipMember(b"badcrc", b"data" * 100, method=DEFLATED, crc=1234),
            ZipMember(b"short", b"abc", declared_size=1000),
            ZipMember(b"", b"nameless data"),
            ZipMember(b"empty", b""),
            ZipMember(b"dir/big.bin.2", b"a later entry of another name"),
            ZipMember(b"last", b"the last entry\n"),
        ]
        result, parsed = self.dump(self.archive("outcomes.zip", fixtures.build_zip(members)))
        self.assertEqual((result.status, result.stderr), (9, b""))
        got = [(e.line.type, e.line.name, e.data, e.failure) for e in parsed.entries]
        self.assertEqual(got[:2], [("D", b"dir/", None, None), ("F", b"dir/big.bin", good, None)])
        self.assertEqual(got[2], ("F", b"secret", b"", b"entry is encrypted"))
        self.assertEqual(got[3], ("L", b"link", None, None))
        self.assertEqual(got[4][:3], ("F", b"badcrc", b""))
        self.assertRegex(got[4][3], rb"\AZIP bad CRC: ")
        # The reader's text ends in a line break of its own, left out here.
        self.assertEqual(got[5], ("F", b"short", b"",
                                  b"ZIP uncompressed data is wrong size (read 3, expected 1000)"))
        self.assertEqual(got[6:], [
            ("F", b"", b"nameless data", None),
            ("F", b"empty", b"", None),
            ("F", b"dir/big.bin.2", b"a later entry of another name", None),
            ("F", b"last", b"the last entry\n", None)])

    def test_every_entry_whole_is_status_0(self):
        members = [ZipMember(b"m%d-%d" % (method, size), sample_data(size, size), method=method)
                   for method in (STORED, DEFLATED, BZIP2, XZ)
                   for size in (0, 1, MAX_CHUNK - 1, MAX_CHUNK, MAX_CHUNK + 1, 3 * MAX_CHUNK + 7)]
        result, parsed = self.dump(self.archive("whole.zip", fixtures.build_zip(members)))
        self.assertEqual((result.status, result.stderr), (0, b""))
        self.assertEqual([(e.line.name, e.data, e.failure) for e in parsed.entries],
                         [(m.name, m.data, None) for m in members])

    def test_runs_that_end_early(self):
        truncated = self.archive("truncated.zip", hostile.truncated_zip())
        nameless = self.archive("nameless.zip", fixtures.build_zip([
            ZipMember(b"first", b"1"),
            ZipMember(b"n", b"x", extra=fixtures.unicode_path_extra(b"\xff", b"n")),
            ZipMember(b"after", b"y")]))
        bad_name = self.archive("badname.zip", fixtures.build_zip([
            ZipMember(b"ok", b"1"), ZipMember(b"bad\xff", b"x", flags=FLAG_UTF8)]))
        text = self.archive("notes.txt", b"not an archive\n")
        fifo = self.dir / "fifo"
        if not fifo.exists():
            os.mkfifo(fifo)
        link = self.dir / "link.zip"
        if not link.exists():
            link.symlink_to(truncated)
        cases = [
            # (archive, status, entries as (name, data, failure), stderr or its start)
            # Cut short, it has lost its central directory: refused before any entry.
            (truncated, 6, [], b"archive list failed: no end of central directory record\n"),
            (nameless, 3, [(b"first", b"1", None)], b""),
            (bad_name, 6, [(b"ok", b"1", None)],
             b"archive list failed: Pathname cannot be converted from UTF-8 to current locale.\n"),
            (self.dir / "missing.zip", 2, [], b"archive open failed\n"),
            (link, 2, [], b"archive open failed\n"),
            (fifo, 2, [], b"archive is not a regular file\n"),
            (self.dir, 2, [], b"archive is not a regular file\n"),
            (text, 2, [], b"archive open failed: Unrecognized archive format\n"),
        ]
        for path, status, entries, stderr in cases:
            with self.subTest(path.name):
                result, parsed = self.dump(path)
                self.assertEqual(result.status, status)
                self.assertFalse(parsed.cut_short)
                self.assertEqual([(e.line.name, e.data, e.failure) for e in parsed.entries], entries)
                self.assertTrue(result.stderr.startswith(stderr), result.stderr)
                self.assertEqual(result.stderr.count(b"\n"), 1 if stderr else 0)

    def test_a_cut_rar_fails_at_the_cut(self):
        whole = hostile.rar4_stored(b"plain.txt", b"0123456789" * 50)
        for name, data in (("rar4", whole), ("rar5", hostile.rar5_stored(b"plain.txt", b"0123456789" * 50))):
            with self.subTest(name):
                result, parsed = self.dump(self.archive(name + "-cut.rar", data[:len(data) - 300]))
                self.assertEqual(result.status, 6)
                self.assertTrue(result.stderr.startswith(b"archive list failed: "), result.stderr)
                (entry,) = parsed.entries
                self.assertEqual(entry.line.name, b"plain.txt")
                self.assertIsNotNone(entry.failure)
                self.assertTrue((b"0123456789" * 50).startswith(entry.data))

    def test_output_that_cannot_be_written(self):
        small = self.archive("small.zip", fixtures.build_zip([ZipMember(b"a", b"1")]))
        big = self.archive("big.zip", fixtures.build_zip(
            [ZipMember(b"big", sample_data(3, 1 << 20), method=DEFLATED)]))
        many = self.archive("many.zip", fixtures.build_zip(
            [ZipMember(b"entry-%05d" % i, b"x" * 10) for i in range(5000)]))
        for path in (small, big, many):
            with self.subTest(path.name):
                with open("/dev/full", "wb") as full:
                    proc = subprocess.run([BIN, "dump", path], stdout=full, stderr=subprocess.PIPE)
                self.assertEqual((proc.returncode, proc.stderr), WRITE_FAILED)
                # Descriptor 1 closed: the archive takes it, and writing there fails.
                proc = subprocess.run([BIN, "dump", path], stderr=subprocess.PIPE,
                                      preexec_fn=lambda: os.close(1))
                self.assertEqual((proc.returncode, proc.stderr), WRITE_FAILED)

    def test_closed_pipe(self):
        path = self.archive("pipe.zip", fixtures.build_zip(
            [ZipMember(b"big", sample_data(5, 4 << 20), method=DEFLATED)]))
        for disposition, expected in ((signal.SIG_IGN, WRITE_FAILED), (signal.SIG_DFL, (-signal.SIGPIPE, b""))):
            with self.subTest(disposition=disposition):
                proc = subprocess.Popen([BIN, "dump", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        preexec_fn=lambda: signal.signal(signal.SIGPIPE, disposition))
                proc.stdout.read(10)
                proc.stdout.close()
                stderr = proc.stderr.read()
                proc.stderr.close()
                self.assertEqual((proc.wait(timeout=60), stderr), expected)


class AgreesWithListAndCat(unittest.TestCase):
    """Every fixture and every libarchive sample: `dump` prints the lines of
    `list` in the same order, the data of each regular entry as `cat` gives
    it, a "!" with `cat`'s message exactly where `cat` fails (the partial
    data of both from the same entry), and a status that agrees."""

    MAX_CATS = 64  # per archive: the first and the last regular entries

    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_dir("dump-agree-")

    def fixtures(self) -> list:
        members = [
            ZipMember(b"dir/", mode=0o040755),
            ZipMember(b"dir/a.txt", b"hello", method=DEFLATED),
            ZipMember(b"link", b"dir/a.txt", mode=0o120777),
            ZipMember(b"chardev", mode=0o020644),
            ZipMember(b"\xff\ttab\nnewline", sample_data(2, 70000), method=BZIP2),
            ZipMember(b"-dash", b""),
            ZipMember("café".encode(), b"utf-8", flags=FLAG_UTF8),
            ZipMember(b"dup", b"first"),
            ZipMember(b"dup.2", b"second"),
            ZipMember(b"secret", b"data" * 100, flags=FLAG_ENCRYPTED),
            ZipMember(b"badcrc", sample_data(4, 200000), method=DEFLATED, crc=1),
            ZipMember(b"short", b"abc", declared_size=1000),
            ZipMember(b"xz", sample_data(5, 100000), method=XZ),
        ]
        if fixtures.have_zstd():
            members.append(ZipMember(b"zstd", sample_data(6, 100000), method=ZSTD))
        made = [("mixed.zip", fixtures.build_zip(members)),
                ("streamed.zip", fixtures.build_zip(members[:5], central_directory=False))]
        made += [(name, data) for name, data in hostile.hostile_fixtures(bomb_size=1 << 20)]
        paths = []
        for name, data in made:
            path = self.dir / "fixtures" / name
            path.parent.mkdir(exist_ok=True)
            path.write_bytes(data)
            paths.append(path)
        return paths

    def compare(self, path) -> tuple:
        """The disagreements between `dump` and `list` + `cat` on one
        archive, and how many entries were held against `cat`."""
        problems = []
        listed = run("list", path, timeout=120)
        dumped = run("dump", path, timeout=120)
        try:
            parsed = parse_dump(dumped.stdout, dumped.status in CUT_SHORT_STATUSES)
        except FramingError as error:
            return [f"{path.name}: {error}"], 0
        lines = parse_listing(listed.stdout)
        entries = parsed.entries
        if [e.line for e in entries] != lines:
            problems.append(f"{path.name}: dump's lines differ from list's")
        failed = [e for e in entries if e.failure is not None]
        if listed.status == 0 and dumped.status == 6:
            # Reading data can meet a cut that skipping it does not.
            if not failed or entries[-1] is not failed[-1]:
                problems.append(f"{path.name}: dump 6 after list 0, without a failed last entry")
        elif listed.status == 0:
            if dumped.status != (9 if failed else 0) or dumped.stderr:
                problems.append(f"{path.name}: status {dumped.status} {dumped.stderr!r} "
                                f"with {len(failed)} failed entries")
        elif dumped.status != listed.status:
            problems.append(f"{path.name}: dump {dumped.status}, list {listed.status}")
        if dumped.status == 6 and not dumped.stderr.startswith(b"archive list failed: "):
            problems.append(f"{path.name}: dump 6 says {dumped.stderr!r}")
        if dumped.status in (2, 3, 4) and dumped.stderr != listed.stderr:
            problems.append(f"{path.name}: dump says {dumped.stderr!r}, list {listed.stderr!r}")

        first_of_name = {}
        for e in entries:
            if e.line.type == "F" and e.line.name:
                first_of_name.setdefault(e.line.name, e)
        chosen = list(first_of_name.values())
        if len(chosen) > self.MAX_CATS:
            chosen = chosen[:self.MAX_CATS // 2] + chosen[-self.MAX_CATS // 2:]
        for e in chosen:
            fetched = run("cat", path, e.line.key, timeout=120)
            what = f"{path.name} {e.line.name[:60]!r}"
            if fetched.status == 0:
                if e.failure is not None or e.data != fetched.stdout:
                    problems.append(f"{what}: cat gives the whole entry, dump "
                                    f"{len(e.data)} bytes and {e.failure!r}")
            elif fetched.status == 6:
                # Where the reader's blocks end (which depends on what was
                # read before) decides how much comes before the failure.
                partial = fetched.stdout.startswith(e.data) or e.data.startswith(fetched.stdout)
                if e.failure != failure_message(fetched.stderr) or not partial:
                    problems.append(f"{what}: cat fails with {fetched.stderr!r} after "
                                    f"{len(fetched.stdout)} bytes, dump {e.failure!r} after "
                                    f"{len(e.data)}")
            else:
                problems.append(f"{what}: cat {fetched.status} {fetched.stderr!r}")
        return problems, len(chosen)

    def check_all(self, paths) -> int:
        """Compares every archive; returns how many entries were compared."""
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
            results = list(pool.map(self.compare, paths))
        problems = [p for found, _ in results for p in found]
        self.assertEqual(problems, [], "\n".join(problems))
        return sum(count for _, count in results)

    def test_fixtures(self):
        # Fixtures without a central directory are refused whole, and count none.
        self.assertGreater(self.check_all(self.fixtures()), 15)

    def test_inputs_kept_by_fuzzing(self):
        """Every input the fuzzer kept is dumped in well-formed framing. One
        is a RAR5 archive whose reader, asked again after the end of an
        entry's data, hands out more; its entry continues in another volume,
        so `dump` and `cat` now refuse it alike before reading any data (the
        fuzz target, which runs the loops without the layout check, still
        holds the two to the declared-size rule on it)."""
        kept_dir = pathlib.Path(__file__).resolve().parents[2] / "fuzz" / "regressions" / "fuzz_archive"
        kept = sorted(kept_dir.iterdir())
        self.assertGreater(len(kept), 5)
        for path in kept:
            with self.subTest(path.name):
                dumped = run("dump", path)
                parse_dump(dumped.stdout, dumped.status in CUT_SHORT_STATUSES)
        path = kept_dir / "rar5-data-after-end.rar"
        volume = b"archive is one volume of several\n"
        self.assertEqual(run("dump", path), (6, b"", b"archive list failed: " + volume))
        self.assertEqual(run("cat", path, "YQ=="), (6, b"", b"archive read failed: " + volume))

    def test_libarchive_samples(self):
        samples = libarchive_samples(["*.zip", "*.zipx", "*.rar"], self.dir / "samples")
        self.assertGreater(len(samples), 100)
        self.assertGreater(self.check_all(samples), 150)


if __name__ == "__main__":
    unittest.main()
