#!/usr/bin/env python3
"""Measures what a writer that rewrites an archive in place while the
program reads it can get through: a run that exits 0 and shows what only
the other version of the file holds. Not a test (it depends on timing).

Two versions of one file differ in two bytes: in the accepted one an entry
is named `b.txt`; in the refused one, local header and central record both
name it `b\\txt`, which the layout check refuses ("entry name holds a
backslash") and the archive library would list as `b/txt`. A writer flips
between them as fast as it can; the program lists the file again and
again. A listing with status 0 that names `b/txt` read the refused version
behind the check's back.

Then a second writer rewrites one byte of the first entry's data without
pause, which no check looks at: every run overlaps a change, and a run
that exits 0 did not see it.

Usage: bench/changing_file.py PROGRAM [SECONDS] [PADDING]
PADDING bytes of stored data make the file large enough (over 256 KiB)
that the archive library reads it again after the check."""
import base64
import os
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib


def archive(name: bytes, padding: int) -> bytes:
    entries = [(b"a.bin", os.urandom(16) * (padding // 16)), (name, b"hello\n")]
    out, central = bytearray(), bytearray()
    for n, data in entries:
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0x21, zlib.crc32(data), len(data), len(data),
                           len(n), 0) + n + data
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 0, 0, 0x21, zlib.crc32(data), len(data),
                               len(data), len(n), 0, 0, 0, 0, 0, offset) + n
    return bytes(out + central + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 2, 2, len(central), len(out), 0))


def race(program: str, data: bytes, versions, seconds: float, smuggled: bytes = b"") -> tuple:
    """Lists a file holding `data` again and again for `seconds` while a
    writer flips it between `versions` (each a list of (offset, bytes)) as
    fast as it can: the runs, those that exited 0, those of them whose
    listing holds `smuggled` (when given), and those refused as changed."""
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "changing.zip")
        with open(path, "wb") as f:
            f.write(data)
        stop = threading.Event()

        def writer():
            fd = os.open(path, os.O_WRONLY)
            version = 0
            while not stop.is_set():
                version ^= 1
                for at, value in versions[version]:
                    os.pwrite(fd, value, at)
            os.close(fd)

        thread = threading.Thread(target=writer)
        thread.start()
        runs = accepted = smuggled_runs = changed = 0
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            r = subprocess.run([program, "list", path], capture_output=True)
            runs += 1
            accepted += r.returncode == 0
            smuggled_runs += r.returncode == 0 and bool(smuggled) and smuggled in r.stdout
            changed += b"changed while it was read" in r.stderr
        stop.set()
        thread.join()
    return runs, accepted, smuggled_runs, changed


def main() -> int:
    program = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20
    padding = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    good, bad = archive(b"b.txt", padding), archive(b"b\\txt", padding)
    places = [i for i in range(len(good)) if good[i] != bad[i]]
    versions = [[(at, good[at:at + 1]) for at in places], [(at, bad[at:at + 1]) for at in places]]
    runs, accepted, smuggled, changed = race(program, good, versions, seconds, base64.b64encode(b"b/txt"))
    print(f"{len(good)} bytes: {runs} runs, {accepted} accepted, {smuggled} accepted showing the refused "
          f"version, {changed} refused as changed")
    runs, accepted, _, changed = race(program, good, [[(100, b"\x00")], [(100, b"\x01")]], seconds)
    print(f"{len(good)} bytes, a data byte rewritten without pause: {runs} runs, {accepted} exited 0 "
          f"(the change unseen), {changed} refused as changed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
