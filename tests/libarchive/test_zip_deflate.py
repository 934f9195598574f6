"""Deflated ZIP entries (patch 0016: ISA-L decodes them, and computes the
CRC-32) end as zlib says they end: the bytes of a good stream, and for a
damaged, cut or overlong stream, or a CRC or size the data does not have,
the message the zlib-only build gives, worked out here from what Python's
zlib makes of the same stream. The streams that ISA-L took and zlib does not
(fuzz_inflate_differential's kept inputs) are among them; Python's zipfile,
a reader that uses zlib, reads the good ones to the same bytes and refuses
the ones zlib refuses."""
import io
import pathlib
import unittest
import zipfile
import zlib
from typing import Optional

import deflate_fixtures
from deflate_fixtures import DeflateCase
from quorvane_test import key, run, scratch_dir

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
REGRESSIONS = SOURCE_DIR / "fuzz" / "regressions" / "fuzz_inflate_differential"
KEY = key(b"data.bin")


def expected_message(case: DeflateCase) -> Optional[str]:
    """What the reader says of the entry, by zlib's reading of its stream
    (None: it reads whole)."""
    verdict = deflate_fixtures.zlib_verdict(case.payload)
    if verdict == "cut":
        return "ZIP decompression failed (-5)"
    if not verdict.startswith("ok"):
        return "ZIP decompression failed (-3)"
    # The reader's checks at the end of the entry, in its order.
    end = int(verdict.split()[1])
    data = zlib.decompressobj(-15).decompress(case.payload)
    crc = zlib.crc32(case.data) if case.crc is None else case.crc
    if zlib.crc32(data) != crc:
        return f"ZIP bad CRC: 0x{zlib.crc32(data):x} should be 0x{crc:x}"
    if end != len(case.payload):
        return f"ZIP compressed data is wrong size (read {end}, expected {len(case.payload)})"
    size = len(case.data) if case.size is None else case.size
    if len(data) != size:
        return f"ZIP uncompressed data is wrong size (read {len(data)}, expected {size})"
    return None


class DeflatedEntries(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_dir("deflate-")
        cls.cases = list(deflate_fixtures.cases()) + list(deflate_fixtures.regression_cases(REGRESSIONS))

    def archive(self, case: DeflateCase) -> pathlib.Path:
        path = self.dir / f"{case.name}.zip"
        path.write_bytes(deflate_fixtures.build(case))
        return path

    def test_every_case_is_covered(self):
        # Good streams, zlib's refusals, cut streams and every kind of lie.
        messages = [expected_message(c) for c in self.cases]
        self.assertIn(None, messages)
        for start in ("ZIP decompression failed (-3)", "ZIP decompression failed (-5)",
                      "ZIP compressed data is wrong size", "ZIP uncompressed data is wrong size",
                      "ZIP bad CRC"):
            self.assertTrue(any(m and m.startswith(start) for m in messages), start)
        self.assertGreaterEqual(len(list(REGRESSIONS.iterdir())), 10)

    def test_cat_gives_zlibs_bytes_or_zlibs_message(self):
        for case in self.cases:
            with self.subTest(case=case.name):
                message = expected_message(case)
                result = run("cat", self.archive(case), KEY)
                if message is None:
                    self.assertEqual((result.status, result.stderr), (0, b""))
                    self.assertEqual(result.stdout, zlib.decompressobj(-15).decompress(case.payload))
                else:
                    self.assertNotEqual(result.status, 0)
                    self.assertEqual(result.stderr.decode(), f"archive read failed: {message}\n")

    def test_dump_ends_each_entry_as_cat_does(self):
        for case in self.cases:
            with self.subTest(case=case.name):
                message = expected_message(case)
                result = run("dump", self.archive(case))
                if message is None:
                    self.assertEqual(result.status, 0)
                    # The last chunk, then the entry's closing "0".
                    self.assertTrue(result.stdout.endswith(b"0\n"), result.stdout[-40:])
                    self.assertIn(case.data[-16:], result.stdout[-64:])
                else:
                    self.assertEqual(result.status, 9)
                    self.assertTrue(result.stdout.endswith(f"!{message}\n".encode()),
                                    result.stdout[-120:])

    def test_zipfile_agrees_on_the_good_and_the_refused_streams(self):
        for case in self.cases:
            verdict = deflate_fixtures.zlib_verdict(case.payload)
            message = expected_message(case)
            if message is not None and (verdict.startswith("ok") or verdict == "cut"):
                continue  # a lie about the stream, or a cut one: zipfile checks them otherwise
            with self.subTest(case=case.name):
                with zipfile.ZipFile(io.BytesIO(deflate_fixtures.build(case))) as z:
                    if message is None:
                        self.assertEqual(z.read("data.bin"), case.data)
                    else:
                        with self.assertRaises((zlib.error, zipfile.BadZipFile, EOFError)):
                            z.read("data.bin")


if __name__ == "__main__":
    unittest.main()
