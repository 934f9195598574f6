"""The client's streaming reader for `dump`: against the real program over
generated archives, and against stand-in programs for output and statuses a
real archive cannot provoke."""
import os
import random
import signal
import sys
import time
import unittest

import quorvane
from fixtures import FLAG_UTF8, ZipMember, build_zip, deflated_zeros_zip, unicode_path_extra
from quorvane_test import BIN, scratch_dir
from test_client import MEMBERS, ODD_NAME, children_named, stand_in

PROGRAM_NAME = os.path.basename(BIN)[:15]
LOCKED = "archive read failed: entry is encrypted"


class RealProgram(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_dir("client-dump-")
        cls.archive = cls.dir / "sample archive $(touch pwned).zip"
        cls.archive.write_bytes(build_zip(MEMBERS))

    def test_every_entry_with_its_data(self):
        seen = []
        with quorvane.dump_entries(self.archive, binary=BIN) as dump:
            for entry in dump:
                try:
                    seen.append((entry.type, entry.size, entry.name, b"".join(entry.chunks())))
                except quorvane.EntryDataError as error:
                    seen.append((entry.type, entry.size, entry.name, error.message))
                    self.assertIs(error, entry.error)
                    self.assertEqual(error.entry, entry.entry)
                    self.assertIsNone(error.status)
                    self.assertIsInstance(error, quorvane.ArchiveReadError)
                self.assertEqual(entry.key, quorvane.entry_key(entry.name))
        self.assertEqual(seen, [
            ("D", 0, b"docs/", b""),
            ("F", 600, b"docs/a.txt", b"alpha\n" * 100),
            ("F", 256, ODD_NAME, bytes(range(256))),
            ("F", 0, b"empty", b""),
            ("L", 0, b"link", b""),
            ("F", 7, b"locked.txt", LOCKED),
        ])
        self.assertEqual((dump.status, [e.name for e in dump.failed]), (9, [b"locked.txt"]))
        self.assertFalse((self.dir / "pwned").exists())

    def test_read_like_a_file(self):
        with quorvane.dump_entries(self.archive, binary=BIN) as dump:
            entries = iter(dump)
            next(entries)
            alpha = next(entries)
            self.assertEqual(alpha.read(4), b"alph")
            self.assertEqual(alpha.read(0), b"")
            self.assertEqual(alpha.read(), b"a\n" + b"alpha\n" * 99)
            self.assertEqual(alpha.read(), b"")
            self.assertTrue(alpha.complete)
            rest = list(entries)
        self.assertEqual([e.name for e in rest], [ODD_NAME, b"empty", b"link", b"locked.txt"])

    def test_data_left_unread_is_skipped(self):
        with quorvane.dump_entries(self.archive, binary=BIN) as dump:
            entries = list(dump)  # moves past every entry without reading
        self.assertEqual(dump.status, 9)
        by_name = {e.name: e for e in entries}
        with self.assertRaises(ValueError):
            by_name[b"docs/a.txt"].read()
        # An entry that had nothing to give, and a failure, are known all the same.
        self.assertEqual(by_name[b"empty"].read(), b"")
        self.assertTrue(by_name[b"docs/"].complete)
        self.assertEqual(by_name[b"locked.txt"].error.message, LOCKED)
        self.assertIsInstance(by_name[b"locked.txt"].error, quorvane.EncryptedEntryError)
        self.assertFalse(by_name[b"locked.txt"].complete)

    def test_read_with_no_size_is_refused_past_the_limit(self):
        archive = self.dir / "limit.zip"
        archive.write_bytes(build_zip([ZipMember(b"small", b"s" * 1000),
                                       ZipMember(b"big", b"b" * 200_000)]))
        for limit, refused in ((1000, [b"big"]), (999, [b"small", b"big"]), (None, [])):
            with self.subTest(limit=limit):
                got, refusals = {}, []
                with quorvane.dump_entries(archive, binary=BIN, read_limit=limit) as dump:
                    for entry in dump:
                        try:
                            got[entry.name] = entry.read()
                        except quorvane.EntryTooLargeError as error:
                            refusals.append(error.entry.name)
                            self.assertEqual((error.limit, error.status), (limit, None))
                            self.assertIn(f"{archive}: ", str(error))
                            # Nothing was taken: the data is all there, in pieces.
                            got[entry.name] = b"".join(entry.chunks())
                self.assertEqual(refusals, refused)
                self.assertEqual(got, {b"small": b"s" * 1000, b"big": b"b" * 200_000})
        # What is left after read(size) is what counts.
        with quorvane.dump_entries(archive, binary=BIN, read_limit=990) as dump:
            small = next(iter(dump))
            self.assertEqual(small.read(10), b"s" * 10)
            self.assertEqual(small.read(), b"s" * 990)

    def test_streams_in_chunks(self):
        archive = self.dir / "zeros.zip"
        size = 24 << 20
        archive.write_bytes(deflated_zeros_zip(b"zeros", size))
        sizes = []
        with quorvane.dump_entries(archive, binary=BIN) as dump:
            for entry in dump:
                sizes += [len(chunk) for chunk in entry.chunks()]
                self.assertTrue(entry.complete)
        self.assertEqual((sum(sizes), max(sizes), len(sizes), dump.status),
                         (size, 65536, size // 65536, 0))

    def test_failures_come_after_the_entries_before_them(self):
        bad_utf8 = self.dir / "bad-utf8.zip"
        bad_utf8.write_bytes(build_zip([ZipMember(b"ok.txt", b"x"),
                                        ZipMember(b"bad\xff.txt", b"y", flags=FLAG_UTF8)]))
        nameless = self.dir / "nameless.zip"
        nameless.write_bytes(build_zip([ZipMember(b"first", b"1"), ZipMember(
            b"pla\x8bn.txt", b"z", extra=unicode_path_extra(b"\xff\xfe", b"pla\x8bn.txt"))]))
        cases = [
            (self.dir / "missing.zip", [], quorvane.ArchiveOpenError, 2, "archive open failed"),
            (self.dir, [], quorvane.ArchiveOpenError, 2, "archive is not a regular file"),
            (bad_utf8, [(b"ok.txt", b"x")], quorvane.ArchiveReadError, 6,
             "archive list failed: Pathname cannot be converted from UTF-8 to current locale."),
            (nameless, [(b"first", b"1")], quorvane.MissingNameError, 3, ""),
        ]
        for archive, before, error, status, message in cases:
            with self.subTest(archive=archive.name):
                got = []
                with self.assertRaises(error) as caught:
                    for entry in quorvane.dump_entries(archive, binary=BIN):
                        got.append((entry.name, entry.read()))
                self.assertEqual(got, before)
                self.assertEqual((caught.exception.status, caught.exception.message), (status, message))

    def test_stopping_early_stops_the_program(self):
        archive = self.dir / "big-zeros.zip"
        archive.write_bytes(deflated_zeros_zip(b"zeros", 256 << 20))
        with quorvane.dump_entries(archive, binary=BIN) as dump:
            for entry in dump:
                self.assertEqual(len(entry.read(10)), 10)
                break
        self.assertEqual(children_named(PROGRAM_NAME), [])
        # Without the with block: the loop's end finishes the iteration.
        for entry in quorvane.dump_entries(archive, binary=BIN):
            break
        del entry
        self.assertEqual(children_named(PROGRAM_NAME), [])

    def test_timeout_kills_the_program(self):
        archive = self.dir / "slow.zip"
        archive.write_bytes(deflated_zeros_zip(b"zeros", 64 << 20))
        with self.assertRaises(quorvane.ToolTimeoutError):
            with quorvane.dump_entries(archive, binary=BIN, timeout=0.5) as dump:
                for entry in dump:
                    for _ in entry.chunks():
                        time.sleep(0.01)  # a consumer that takes its time
        self.assertEqual(children_named(PROGRAM_NAME), [])


class StandIn(unittest.TestCase):
    def setUp(self):
        self.dir = scratch_dir("client-dump-stand-in-")

    def entries(self, program, read=True) -> list:
        got = []
        with quorvane.dump_entries("a.zip", binary=program) as dump:
            for entry in dump:
                got.append((entry.name, entry.read() if read else None))
        return got

    def test_status_table(self):
        cases = [(1, quorvane.OutOfMemoryError), (2, quorvane.ArchiveOpenError),
                 (3, quorvane.MissingNameError), (4, quorvane.OutOfMemoryError),
                 (5, quorvane.OutputWriteError), (6, quorvane.ArchiveReadError),
                 (7, quorvane.UnexpectedStatusError), (8, quorvane.UnexpectedStatusError),
                 (64, quorvane.UsageError)]
        for status, error in cases:
            with self.subTest(status=status):
                program = stand_in(self.dir, stdout=b"F\t1\tQQ==\n1\nx0\n",
                                   stderr=b"said %d\n" % status, status=status)
                with self.assertRaises(error) as caught:
                    self.entries(program)
                self.assertEqual(type(caught.exception), error)
                self.assertEqual((caught.exception.status, caught.exception.message),
                                 (status, f"said {status}"))
        self.assertIs(quorvane.error_for_status("dump", 9), quorvane.EntryDataError)

    def test_statuses_that_end_the_walk(self):
        whole = b"F\t1\tQQ==\n1\nx0\nD\t0\tQS8=\n"
        failed = b"F\t1\tQQ==\n!broken\n"
        self.assertEqual(self.entries(stand_in(self.dir, stdout=whole)), [(b"A", b"x"), (b"A/", b"")])
        with quorvane.dump_entries("a.zip", binary=stand_in(self.dir, stdout=failed, status=9)) as dump:
            (entry,) = list(dump)
        self.assertEqual((dump.status, entry.error.message), (9, "archive read failed: broken"))
        # A status that contradicts the entries is output nobody can trust.
        for stdout, status in ((whole, 9), (failed, 0)):
            with self.subTest(status=status):
                with self.assertRaises(quorvane.MalformedOutputError):
                    self.entries(stand_in(self.dir, stdout=stdout, status=status), read=False)

    def test_malformed_output(self):
        cases = [
            (b"F\t1\tQQ==\n01\nx0\n", b"01"),              # leading zero
            (b"F\t1\tQQ==\n+1\nx0\n", b"+1"),              # sign
            (b"F\t1\tQQ==\n65537\n", b"65537"),            # longer than a chunk
            (b"F\t1\tQQ==\n1\nx1\n", b"1"),                # a closing line that is neither
            (b"F\t2\tQQ==\n1\nx0\n", b"0"),                # fewer bytes than declared
            (b"F\t1\tQQ==\n2\nxy0\n", b"2"),               # more bytes than declared
            (b"F\t1\tQR==\n1\nx0\n", b"F\t1\tQR=="),       # a key with stray bits
            (b"F\t1\tQQ==\n1\nx0\nX\t0\tQQ==\n", b"X\t0\tQQ=="),
            (b"F\t1\tQQ==\n1\nx0\nF\t1\tQQ==", b"F\t1\tQQ=="),  # ends inside a line
            (b"F\t1\tQQ==\n1\nx", b""),                    # ends inside the data
            (b"F\t1\tQQ==\n1\n", b"1"),                  # ends before the chunk
            (b"D\t0\tQS8=\n0\n", b"0"),                    # data after a directory
        ]
        for stdout, line in cases:
            with self.subTest(stdout=stdout):
                with self.assertRaises(quorvane.MalformedOutputError) as caught:
                    self.entries(stand_in(self.dir, stdout=stdout))
                self.assertEqual(caught.exception.line, line)

    def test_output_cut_by_a_failure_is_that_failure(self):
        program = stand_in(self.dir, stdout=b"F\t9\tQQ==\n9\nabc", kill_with=int(signal.SIGXCPU))
        with self.assertRaises(quorvane.KilledBySignalError) as caught:
            self.entries(program)
        self.assertEqual(caught.exception.signal, signal.SIGXCPU)

    def test_a_size_not_declared_is_refused_when_the_data_passes_the_limit(self):
        program = stand_in(self.dir, stdout=b"F\t-1\tQQ==\n3\nabc3\ndef3\nghi0\nD\t0\tQS8=\n")
        with quorvane.dump_entries("a.zip", binary=program, read_limit=5) as dump:
            entries = iter(dump)
            entry = next(entries)
            with self.assertRaises(quorvane.EntryTooLargeError):
                entry.read()
            # What came stays, in the pieces it came in.
            self.assertEqual(list(entry.chunks()), [b"abc", b"def", b"ghi"])
            self.assertEqual(next(entries).name, b"A/")
        with quorvane.dump_entries("a.zip", binary=program, read_limit=9) as dump:
            self.assertEqual(next(iter(dump)).read(), b"abcdefghi")

    def test_output_in_pieces_of_any_size(self):
        """The framing is read the same however the output is cut up: lines
        and chunks across the reader's 1 MiB blocks, a line longer than a
        block, a chunk split into many writes."""
        generator = random.Random(11)
        expected, output = [], bytearray()
        names = [b"n" * 300_000, b"small", "dätä".encode(), b"x" * 70_000]
        for n in range(12):
            name = names[n % len(names)] + b"%d" % n
            data = generator.randbytes(generator.choice([0, 1, 65535, 65536, 200_000, 1_100_000]))
            output += b"F\t%d\t%s\n" % (len(data), quorvane.entry_key(name).encode())
            for start in range(0, len(data), 65536):
                piece = data[start:start + 65536]
                output += b"%d\n" % len(piece) + piece
            output += b"0\n"
            expected.append((name, data))
        program = self.dir / "pieces"
        (self.dir / "pieces.out").write_bytes(bytes(output))
        program.write_text(f"""#!{sys.executable}
import random, sys
data = open({str(self.dir / "pieces.out")!r}, "rb").read()
generator = random.Random(5)
i = 0
while i < len(data):
    n = generator.choice([1, 7, 4096, 65537, 1 << 20, 3 << 20])
    sys.stdout.buffer.write(data[i:i + n]); sys.stdout.flush()
    i += n
""")
        program.chmod(0o755)
        self.assertEqual(self.entries(program), expected)
        # A line longer than any the tool writes is refused, not gathered on.
        program = stand_in(self.dir, stdout=b"F\t1\t" + b"QUFB" * (1 << 19) + b"\n1\nx0\n")
        with self.assertRaises(quorvane.MalformedOutputError) as caught:
            self.entries(program)
        self.assertIn("a line longer than any the tool writes", str(caught.exception))

    def test_iterated_once(self):
        dump = quorvane.dump_entries("a.zip", binary=stand_in(self.dir))
        with dump:
            self.assertEqual(list(dump), [])
            with self.assertRaises(RuntimeError):
                iter(dump)


if __name__ == "__main__":
    unittest.main()
