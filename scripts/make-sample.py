#!/usr/bin/env python3
"""Writes the small sample archive that `make demo` opens."""
import sys
import zipfile

def main(path):
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr(zipfile.ZipInfo("docs/"), b"")
        archive.writestr("docs/hello.txt", b"Hello from inside the archive.\n",
                         compress_type=zipfile.ZIP_DEFLATED)
        archive.writestr("notes\twith a tab.txt", b"Names may hold any bytes.\n",
                         compress_type=zipfile.ZIP_STORED)
        archive.writestr("data.bin", bytes(range(256)) * 64, compress_type=zipfile.ZIP_BZIP2)

if __name__ == "__main__":
    main(sys.argv[1])
