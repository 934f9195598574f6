"""The archive reader reads the file through a window that keeps the last
block and grows on forward reads: whatever the pattern of reads and seeks,
`list` and `cat` must give what Python's own ZIP reader gives."""
import io
import random
import unittest
import zipfile

from quorvane_test import key, parse_listing, run, scratch_dir


def zip_bytes(entries, prefix=b""):
    """entries: (name, data, method). `prefix` goes before the archive, as in
    a self-extracting file, so that every offset the reader seeks to moves."""
    buf = io.BytesIO()
    buf.write(prefix)
    with zipfile.ZipFile(buf, "w") as z:
        for name, data, method in entries:
            z.writestr(zipfile.ZipInfo(name, date_time=(2024, 5, 6, 7, 8, 10)), data,
                       compress_type=method)
    return buf.getvalue()


def text(seed, size):
    rng = random.Random(seed)
    words = [b"alpha", b"beta", b"gamma", b"delta", b"window", b"block", b"seek"]
    out = bytearray()
    while len(out) < size:
        out += b" ".join(rng.choice(words) for _ in range(12)) + b"\n"
    return bytes(out[:size])


STORED, DEFLATED = zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED
SMALL = [("d%02d/f%05d.txt" % (i % 7, i), b"entry %d\n" % i, STORED) for i in range(3000)]

# name -> (entries, prefix, names to cat)
CASES = {
    # Grows past the largest block and ends off any block boundary.
    "stored-big": ([("big.bin", random.Random(1).randbytes((3 << 20) + 1), STORED)], b"",
                   ["big.bin"]),
    "deflated-big": ([("text.txt", text(2, 5 << 20), DEFLATED)], b"", ["text.txt"]),
    # Thousands of local headers, each sought to; the central directory far behind them.
    "many-small": (SMALL, b"", [SMALL[0][0], SMALL[1500][0], SMALL[-1][0]]),
    # The same behind 70000 bytes of something else.
    "many-small-prefixed": (SMALL, b"\x7fELF" + bytes(69996), [SMALL[0][0], SMALL[-1][0]]),
    # Small and large entries in turn: reads shrink after each jump and grow again.
    "mixed": ([(("big%d" if i % 2 else "small%d") % i,
                random.Random(i).randbytes(300000 if i % 2 else 100), STORED)
               for i in range(12)], b"", ["big1", "small10", "big11"]),
}


class ReadWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_dir("window-")

    def test_list_and_cat_match_pythons_reader(self):
        for case, (entries, prefix, wanted) in CASES.items():
            with self.subTest(case=case):
                path = self.dir / (case + ".zip")
                path.write_bytes(zip_bytes(entries, prefix))
                listed = run("list", path)
                self.assertEqual((listed.status, listed.stderr), (0, b""))
                with zipfile.ZipFile(path) as z:
                    expected = [("F", i.file_size, i.filename.encode()) for i in z.infolist()]
                    self.assertEqual([(e.type, e.size, e.name) for e in parse_listing(listed.stdout)],
                                     expected)
                    for name in wanted:
                        data = run("cat", path, key(name.encode()))
                        self.assertEqual((data.status, data.stderr), (0, b""), name)
                        self.assertTrue(data.stdout == z.read(name), name)

    def test_a_failing_entry_gives_only_whole_chunks_before_its_message(self):
        # Data goes out in 65536-byte chunks; the chunk in which the reader
        # fails is not written, however it was read.
        rnd = random.Random(5).randbytes(1 << 20)
        txt = b"".join(b"line %d of text with words\n" % i for i in range(60000))

        def damaged(method, data, cut=None, flip=None):
            raw = bytearray(zip_bytes([("e.bin", data, method)]))
            if flip is not None:
                raw[flip(len(raw))] ^= 0xFF
            return bytes(raw[:cut(len(raw))] if cut else raw)

        cases = [  # name, archive, status, bytes written, message
            ("stored, bad CRC", damaged(STORED, rnd, flip=lambda n: 500000), 6, 1 << 20,
             b"archive read failed: ZIP bad CRC: 0x943dfcfd should be 0x7f336fa1\n"),
            # How far inflate gets before it meets the damage depends on
            # how much input it is handed at a time: whole chunks, some.
            ("deflated, a damaged stream", damaged(DEFLATED, txt, flip=lambda n: n // 4), 6, None,
             b"archive read failed: ZIP decompression failed (-3)\n"),
            # A cut archive has lost its central directory: refused before
            # any data is read.
            ("stored, cut short", damaged(STORED, rnd, cut=lambda n: 700000), 6, 0,
             b"archive read failed: no end of central directory record\n"),
        ]
        for name, data, status, count, message in cases:
            with self.subTest(case=name):
                path = self.dir / "damaged.zip"
                path.write_bytes(data)
                result = run("cat", path, key(b"e.bin"))
                written = len(result.stdout)
                if count is None:
                    self.assertTrue(written > 0 and written % 65536 == 0, written)
                    count = written
                self.assertEqual((result.status, written, result.stderr), (status, count, message))
                # Stored data stands as it is in the archive, after the
                # 30-byte local header and the name. (Inflate may hand out
                # damaged bytes before it sees the damage.)
                if b"ZIP decompression" not in message:
                    self.assertTrue(data[35:].startswith(result.stdout))


if __name__ == "__main__":
    unittest.main()
