"""Other projects' test archives (the peer corpus beside the project,
<project root>/../shared/peer-archives; skipped when it is absent), held
against an independent reader wherever that reader takes the archive whole:
Python's zipfile for ZIP, lsar (Debian's unar) for RAR and RAR5.

- `list` with status 0 names every entry the reference reads, in archive
  order: ZIP, one per local header (as the reader keeps them), under the
  same name; RAR, as many entries (lsar spells damaged and non-Unicode RAR
  names its own way);
- `cat` with status 0 writes the bytes the reference reads (ZIP), or bytes
  with the size and CRC-32 it records (RAR).

A failure status is always allowed: many of these archives are damaged on
purpose, and telling sound from damaged is not the reference's job here."""
import concurrent.futures
import json
import os
import pathlib
import shutil
import subprocess
import unittest
import zipfile
import zlib
from typing import List, NamedTuple, Optional

from quorvane_test import key, parse_listing, run

PEER_DIR = pathlib.Path(__file__).resolve().parents[2].parent / "shared" / "peer-archives"
ZIP_MAGIC = (b"PK\x03\x04", b"PK\x05\x06")
RAR_MAGIC = b"Rar!\x1a\x07"
UNICODE_PATH = 0x7075
LARGEST_ENTRY = 64 << 20      # entries read whole in memory, by both sides
MOST_CATS = 64                # entries read per archive
FLAG_UTF8 = 0x800


class Reference(NamedTuple):
    names: List[bytes]                 # ZIP: as the listing shows them
    data: List[Optional[bytes]]        # ZIP: the bytes; None where unread
    sums: List[Optional[tuple]]        # RAR: (size, CRC-32); None where unknown


def peer_archives() -> List[pathlib.Path]:
    found = []
    for root, _, files in os.walk(PEER_DIR):
        for name in files:
            path = pathlib.Path(root) / name
            with open(path, "rb") as handle:
                head = handle.read(1 << 20)
            if any(m in head for m in ZIP_MAGIC) or RAR_MAGIC in head:
                found.append(path)
    return sorted(found)


def extra_fields(extra: bytes) -> set:
    ids, at = set(), 0
    while at + 4 <= len(extra):
        ids.add(int.from_bytes(extra[at:at + 2], "little"))
        at += 4 + int.from_bytes(extra[at + 2:at + 4], "little")
    return ids


def zip_reference(path: pathlib.Path) -> Optional[Reference]:
    """zipfile's entries, one per local header, in the order of the local
    headers; None where zipfile refuses the archive or a name cannot be
    compared (a Unicode Path field, which this zipfile ignores, or a NUL)."""
    try:
        with zipfile.ZipFile(path) as archive:
            infos = list({i.header_offset: i for i in reversed(archive.infolist())}.values())
            infos.sort(key=lambda i: i.header_offset)
            names, data = [], []
            for info in infos:
                raw = info.orig_filename.encode("utf-8" if info.flag_bits & FLAG_UTF8 else "cp437")
                if UNICODE_PATH in extra_fields(info.extra) or b"\0" in raw:
                    return None
                if b"/" not in raw:
                    raw = raw.replace(b"\\", b"/")
                if info.is_dir() and not raw.endswith(b"/"):
                    raw += b"/"
                names.append(raw)
                content = None
                if not info.is_dir() and info.file_size <= LARGEST_ENTRY and len(data) < MOST_CATS:
                    try:
                        content = archive.read(info)
                    except Exception:  # noqa: BLE001 - any refusal means "no reference bytes"
                        content = None
                data.append(content)
            return Reference(names, data, [None] * len(names))
    except Exception:  # noqa: BLE001 - zipfile's refusal takes many forms
        return None


def rar_reference(path: pathlib.Path) -> Optional[Reference]:
    """lsar's entries, when it reads the file alone (not as one volume of a
    set) without an error."""
    proc = subprocess.run(["lsar", "-j", str(path)], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, timeout=120)
    try:
        listing = json.loads(proc.stdout)
    except ValueError:
        return None
    properties = listing.get("lsarProperties", {})
    if proc.returncode != 0 or "lsarError" in listing or len(properties.get("XADVolumes", [])) > 1:
        return None
    names, sums = [], []
    for entry in listing.get("lsarContents", []):
        name = entry["XADFileName"].encode("utf-8", "surrogateescape")
        names.append(name)
        crc = entry.get("RARCRC32", entry.get("RAR5CRC32"))
        known = (crc is not None and not entry.get("XADIsEncrypted")
                 and not entry.get("XADIsDirectory") and "XADFileSize" in entry)
        sums.append((entry["XADFileSize"], crc) if known else None)
    return Reference(names, [None] * len(names), sums)


def check(path: pathlib.Path) -> List[str]:
    """What is wrong with the program's outcomes on one archive."""
    is_rar = RAR_MAGIC in path.read_bytes()[:1 << 20]
    reference = rar_reference(path) if is_rar else zip_reference(path)
    if reference is None:
        return []
    listed = run("list", path, timeout=120)
    if listed.status != 0:
        return []
    lines = parse_listing(listed.stdout)
    if len(lines) < len(reference.names):
        return ["%s: list exits 0 with %d entries, the reference reads %d" % (
            path.relative_to(PEER_DIR), len(lines), len(reference.names))]
    if len(lines) > len(reference.names):
        return []  # a reader that sees more hides nothing; no line matches up
    names = [line.name for line in lines]
    if not is_rar and names != reference.names:
        return ["%s: list exits 0 with other names than the reference's: %r" % (
            path.relative_to(PEER_DIR),
            [(a, b) for a, b in zip(names, reference.names) if a != b][:3])]
    problems, seen = [], set()
    for index, line in enumerate(lines):
        if line.type != "F" or line.key in seen or len(seen) >= MOST_CATS:
            continue
        seen.add(line.key)
        data, sums = reference.data[index], reference.sums[index]
        if data is None and sums is None:
            continue
        fetched = run("cat", path, line.key, timeout=120)
        if fetched.status != 0:
            continue
        if data is not None and fetched.stdout != data:
            problems.append("%s: cat %r exits 0 with %d bytes, not the reference's %d" % (
                path.relative_to(PEER_DIR), line.name, len(fetched.stdout), len(data)))
        if sums is not None and (len(fetched.stdout), zlib.crc32(fetched.stdout)) != sums:
            problems.append("%s: cat %r exits 0 with other bytes than the reference's" % (
                path.relative_to(PEER_DIR), line.name))
    return problems


@unittest.skipUnless(PEER_DIR.is_dir(), "the peer corpus (../shared/peer-archives) is absent")
@unittest.skipUnless(shutil.which("lsar"), "lsar (Debian's unar) is not installed")
class PeerArchives(unittest.TestCase):
    def test_every_clean_outcome_matches_the_reference(self):
        paths = peer_archives()
        self.assertGreater(len(paths), 100)
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
            problems = [p for result in pool.map(check, paths) for p in result]
        if problems:
            self.fail("%d problems over %d archives:\n%s" % (
                len(problems), len(paths), "\n".join(problems[:40])))


if __name__ == "__main__":
    unittest.main()
