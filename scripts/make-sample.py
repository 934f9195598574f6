#!/usr/bin/env python3
"""Writes the small sample archive that `make demo` opens: the same bytes
every time (its entries' times and Unix modes are fixed)."""
import sys
import zipfile

# 2024-05-01 12:00:00, local time as ZIP keeps it.
STAMP = (2024, 5, 1, 12, 0, 0)


def member(name, compress_type, mode):
    info = zipfile.ZipInfo(name, date_time=STAMP)
    info.compress_type = compress_type
    info.create_system = 3  # Unix, whose mode the external attributes carry
    info.external_attr = mode << 16 | (0x10 if name.endswith("/") else 0)
    return info


def main(path):
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr(member("docs/", zipfile.ZIP_STORED, 0o040755), b"")
        archive.writestr(member("docs/hello.txt", zipfile.ZIP_DEFLATED, 0o100644),
                         b"Hello from inside the archive.\n")
        archive.writestr(member("notes\twith a tab.txt", zipfile.ZIP_STORED, 0o100644),
                         b"Names may hold any bytes.\n")
        archive.writestr(member("data.bin", zipfile.ZIP_BZIP2, 0o100600), bytes(range(256)) * 64)

if __name__ == "__main__":
    main(sys.argv[1])
