"""A RAR5 file copy is listed as a link to the file whose data it repeats
(scripts/libarchive-patches/0007-rar5-file-copy-is-a-hard-link.patch): it
holds no data of its own, so `cat` of it ends with status 5, as for a hard
link, where it wrote nothing and ended with 0."""
import unittest

import rar_blocks
from quorvane_test import key, run, scratch_dir

ORIGINAL = b"the data both names stand for\n" * 20


class FileCopy(unittest.TestCase):
    def test_a_file_copy_is_a_link_to_its_original(self):
        path = scratch_dir("rar5-copy-") / "copy.rar"
        path.write_bytes(rar_blocks.rar5_archive([
            rar_blocks.rar5_file(b"original.bin", ORIGINAL),
            rar_blocks.rar5_file(b"copy.bin", b"", unpacked_size=len(ORIGINAL), crc=-1,
                                 extra=rar_blocks.rar5_redirection_record(
                                     rar_blocks.RAR5_REDIRECT_FILE_COPY, b"original.bin"))]))
        self.assertEqual(run("list", path), (0, b"F\t%d\t%s\nL\t-1\t%s\n" % (
            len(ORIGINAL), key(b"original.bin").encode(), key(b"copy.bin").encode()), b""))
        self.assertEqual(run("cat", path, key(b"copy.bin")),
                         (5, b"", b"entry is not a regular file\n"))
        self.assertEqual(run("cat", path, key(b"original.bin")), (0, ORIGINAL, b""))


if __name__ == "__main__":
    unittest.main()
