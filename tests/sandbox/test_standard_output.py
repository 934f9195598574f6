"""Standard output's buffer is chosen before confinement: line-buffered on
a terminal, fully buffered elsewhere. Whatever standard output is, `list`
and `cat` must write the same bytes and end with the same status as they do
into a pipe, including listings and entries larger than the buffer."""
import os
import unittest

import fixtures
import hostile
import stdout_targets
from fixtures import DEFLATED, STORED, ZipMember
from quorvane_test import BIN, key, scratch_dir

# Over 64 KiB of listing; entries on both sides of the 65536-byte chunk.
MANY_NAMES = [b"directory-%04d/file-with-a-longer-name-%04d.txt" % (i // 50, i) for i in range(2500)]
BIG = bytes(range(256)) * 1100
ENTRIES = [ZipMember(b"big.bin", BIG, DEFLATED), ZipMember(b"small.txt", b"small\n", STORED),
           ZipMember(b"exact.bin", b"e" * 65536, STORED)]


class StandardOutputTargets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_dir("stdout-")
        cls.many = cls.dir / "many.zip"
        cls.many.write_bytes(fixtures.build_zip([ZipMember(n, b"x") for n in MANY_NAMES]))
        cls.entries = cls.dir / "entries.zip"
        cls.entries.write_bytes(fixtures.build_zip(ENTRIES))
        cls.rar5 = cls.dir / "stored.rar"
        cls.rar5.write_bytes(hostile.rar5_stored(b"plain.txt", b"stored in RAR5\n"))

    def commands(self):
        yield ["list", self.many]
        yield ["list", self.entries]
        for member in ENTRIES:
            yield ["cat", self.entries, key(member.name)]
        yield ["cat", self.rar5, key(b"plain.txt")]
        yield ["cat", self.entries, key(b"missing")]        # 8, nothing on stdout
        yield ["list", self.dir / "missing.zip"]              # 2, before confinement

    def test_every_target_gets_what_a_pipe_gets(self):
        targets = [("a pseudo-terminal", stdout_targets.terminal),
                   ("a read-write file", stdout_targets.regular_file(self.dir / "out")),
                   ("/dev/null", stdout_targets.devnull)]
        compared = 0
        for args in self.commands():
            argv = [BIN, *[os.fsencode(str(a)) for a in args]]
            status, expected, stderr = stdout_targets.run_to(stdout_targets.pipe, argv)
            self.assertIn(status, (0, 2, 8), stderr)
            for label, opener in targets:
                with self.subTest(command=args[0], archive=args[1].name, stdout=label):
                    got_status, got, got_stderr = stdout_targets.run_to(opener, argv)
                    self.assertEqual((got_status, got_stderr), (status, stderr))
                    if got is not None:
                        self.assertEqual(len(got), len(expected))
                        self.assertEqual(got, expected)
                        compared += 1
        self.assertGreater(compared, 10)

    def test_the_fixtures_are_what_they_claim(self):
        # The listing outgrows the buffer and the entries are what was packed.
        status, listing, _ = stdout_targets.run_to(stdout_targets.pipe, [BIN, "list", str(self.many)])
        self.assertEqual(status, 0)
        self.assertGreater(len(listing), 65536)
        self.assertEqual(listing.count(b"\n"), len(MANY_NAMES))
        status, data, _ = stdout_targets.run_to(stdout_targets.pipe,
                                                [BIN, "cat", str(self.entries), key(b"big.bin")])
        self.assertEqual((status, data), (0, BIG))


if __name__ == "__main__":
    unittest.main()
