#!/usr/bin/env python3
"""How many real archives have two entries that reach one path, and how
many have two that differ only in letter case: the measurement behind the
rule that refuses the first (layout/entry_path.h) and leaves the second.

For each archive of each corpus the names are read here (zipfile for ZIP,
with its flags and Info-ZIP Unicode Path fields; `quorvane list` for RAR),
each brought to the paths the extractors reach as entry_path.cpp does it
(empty and `.` segments dropped, `..` dropped and climbing, drive letters
dropped;
CP437 without the UTF-8 flag and the bytes as they stand, the Unicode Path
field or unzip's table for names made on MS-DOS; canonical decomposition),
and counted:

  (a) two entries reach one path, not both directories;
  (b) two entries reach paths that differ only in letter case (str.casefold),
      not both directories, in an archive without (a).

With --quorvane PROGRAM every ZIP archive is also listed by the program, and
an archive it refuses with "two entries name the same path" that (a) does
not count, or the other way round, is reported as a disagreement.

Corpora (each skipped when absent; RAR names from the program, or
from lsar where the program refuses the archive):
  libarchive   the ZIP, JAR and RAR samples of libarchive's source tree
               (--libarchive-tests DIR: its libarchive/test directory)
  peers        the peer corpus (--peers DIR)
  machine      archives found under /usr and /opt (*.jar, *.zip, *.whl, ...)
  made         archives made here by Info-ZIP zip, zipfile, 7-Zip and jar from
               directory trees of this machine

Usage: measure_paths.py [--quorvane PROGRAM] [--libarchive-tests DIR]
                        [--peers DIR] [--list-refused] [--keep DIR]"""
import argparse
import binascii
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unicodedata
import zipfile
import zlib
from typing import Dict, List, Optional, Tuple

SAME_PATH = b"two entries name the same path"
MACHINE_SUFFIXES = (".jar", ".zip", ".whl", ".egg", ".war", ".ear", ".apk", ".xpi", ".epub", ".odt", ".ods",
                    ".docx", ".xlsx", ".pptx", ".nupkg", ".jmod", ".rar", ".cbz")
# Trees the `made` corpus archives with every tool found.
MADE_TREES = ("/usr/include", "/usr/share/perl5", "/usr/share/doc", "/usr/lib/python3/dist-packages",
              "/usr/share/zoneinfo", "/usr/share/man", "/usr/share/X11", "/usr/share/vim", "/etc")
RAR_MARKS = (b"Rar!\x1a\x07\x00", b"Rar!\x1a\x07\x01\x00")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from entry_path_tables import UNZIP_MSDOS_HIGH  # noqa: E402


# ---- paths, as entry_path.cpp reaches them -----------------------------------

def is_drive(segment: str) -> bool:
    return len(segment) >= 2 and segment[0].isascii() and segment[0].isalpha() and segment[1] == ":"


def reached(name: str) -> List[str]:
    """The paths a name reaches: `..` dropped (unzip, 7-Zip, zipfile), and
    climbing out of the segment before it (unar, jar; to jar also three
    dots or more before a slash)."""
    segments = name.replace("\\", "/").split("/")
    dropped: List[str] = []
    climbed: List[str] = []
    for i, segment in enumerate(segments):
        while is_drive(segment):
            segment = segment[2:]
        if segment in ("", "."):
            continue
        if segment == "..":
            if climbed:
                climbed.pop()
            continue
        dropped.append(unicodedata.normalize("NFD", segment))
        if len(segment) >= 3 and set(segment) == {"."} and i + 1 < len(segments):
            if climbed:
                climbed.pop()
            continue
        climbed.append(unicodedata.normalize("NFD", segment))
    paths = []
    for kept in (dropped, climbed):
        if kept and "/".join(kept) not in paths:
            paths.append("/".join(kept))
    return paths


def utf8_or_bytes(raw: bytes) -> str:
    # Invalid bytes stand for themselves (entry_name_chars.cpp: a character of their own).
    return raw.decode("utf-8", "surrogateescape")


def unzip_msdos(raw: bytes) -> str:
    """The name as unzip writes it for an entry made on MS-DOS or OS/2."""
    out = bytearray()
    for b in raw:
        mapped = b if b < 0x80 else UNZIP_MSDOS_HIGH[b - 0x80]
        if mapped:
            out.append(mapped)
    return utf8_or_bytes(bytes(out))


def zip_readings(info: zipfile.ZipInfo) -> List[str]:
    utf8 = bool(info.flag_bits & 0x800)
    raw = info.orig_filename.encode("utf-8" if utf8 else "cp437")
    readings = [info.orig_filename]
    high = any(b >= 0x80 for b in raw)
    if not utf8 and high:
        readings.append(utf8_or_bytes(raw))
    unicode_taken = False
    if not utf8:
        extra = info.extra
        while len(extra) >= 4:
            field, size = struct.unpack("<HH", extra[:4])
            data = extra[4:4 + size]
            extra = extra[4 + size:]
            if field == 0x7075 and len(data) >= 5 and data[0] == 1 and \
                    struct.unpack("<I", data[1:5])[0] == zlib.crc32(raw):
                readings.append(utf8_or_bytes(data[5:]))
                unicode_taken = True
                break
    if high and not unicode_taken and (info.create_system in (0, 6) or
                                       (info.create_system == 11 and info.create_version == 50)):
        readings.append(unzip_msdos(raw))
    return readings


class Entries:
    """An archive's entries: [(readings, directory)], or why it was not read."""
    def __init__(self, entries=None, error: Optional[str] = None):
        self.entries = entries or []
        self.error = error


def zip_entries(path: str) -> Entries:
    try:
        with zipfile.ZipFile(path) as z:
            return Entries([(zip_readings(i), i.orig_filename.endswith("/")) for i in z.infolist()])
    except Exception as e:  # a damaged archive is counted as unread
        return Entries(error=type(e).__name__)


def lsar_entries(path: str) -> Entries:
    proc = subprocess.run(["lsar", "-j", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120)
    try:
        contents = json.loads(proc.stdout)["lsarContents"]
    except (ValueError, KeyError):
        return Entries(error="lsar cannot read it")
    return Entries([([str(e.get("XADFileName", ""))], bool(e.get("XADIsDirectory"))) for e in contents])


def rar_entries(path: str, quorvane: Optional[str]) -> Entries:
    """The names the program lists, or where it fails on the archive lsar's."""
    proc = subprocess.run([quorvane, "list", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=120) if quorvane else None
    if proc is None or proc.returncode != 0:
        if shutil.which("lsar"):
            return lsar_entries(path)
        return Entries(error="not listed")
    entries = []
    for line in proc.stdout.split(b"\n")[:-1]:
        letter, _, key = line.split(b"\t")
        name = binascii.a2b_base64(key)
        entries.append(([utf8_or_bytes(name)], letter == b"D"))
    return Entries(entries)


def findings(entries: Entries) -> Tuple[List[Tuple[str, str]], List[Tuple[str, str]]]:
    """(pairs of names that reach one path, pairs that differ only in case)."""
    same: List[Tuple[str, str]] = []
    case: List[Tuple[str, str]] = []
    by_path: Dict[str, Tuple[str, bool]] = {}
    by_folded: Dict[str, Tuple[str, str, bool]] = {}
    for readings, directory in entries.entries:
        paths = []
        for r in readings:
            for p in reached(r):
                if p not in paths:
                    paths.append(p)
        for p in paths:
            earlier = by_path.get(p)
            if earlier is not None:
                if not (earlier[1] and directory):
                    same.append((earlier[0], readings[0]))
                continue
            by_path[p] = (readings[0], directory)
            folded = unicodedata.normalize("NFD", p.casefold())
            other = by_folded.get(folded)
            if other is None:
                by_folded[folded] = (p, readings[0], directory)
            elif not (other[2] and directory):
                case.append((other[1], readings[0]))
    return same, case


# ---- corpora ------------------------------------------------------------------

def kind_of(path: str) -> Optional[str]:
    try:
        with open(path, "rb") as f:
            head = f.read(1 << 16)
    except OSError:
        return None
    if any(m in head for m in RAR_MARKS):
        return "rar"
    try:
        if zipfile.is_zipfile(path):
            return "zip"
    except Exception:
        pass
    return None


def uudecode(text: bytes) -> bytes:
    out = bytearray()
    lines = text.split(b"\n")
    start = next(i for i, line in enumerate(lines) if line.startswith(b"begin "))
    for line in lines[start + 1:]:
        if line.strip() == b"end":
            break
        if line.strip() in (b"`", b""):
            continue
        try:
            out += binascii.a2b_uu(line)
        except binascii.Error:
            pass
    return bytes(out)


def libarchive_corpus(test_dir: Optional[str], scratch: str) -> List[str]:
    if not test_dir or not os.path.isdir(test_dir):
        return []
    out = []
    for name in sorted(os.listdir(test_dir)):
        if not name.endswith(".uu") or not any(k in name.lower() for k in ("zip", "rar", "jar")):
            continue
        target = os.path.join(scratch, "libarchive", name[:-3])
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(os.path.join(test_dir, name), "rb") as f:
            try:
                data = uudecode(f.read())
            except StopIteration:
                continue
        with open(target, "wb") as f:
            f.write(data)
        out.append(target)
    return out


def tree_files(root: str) -> List[str]:
    out = []
    for top, _, files in os.walk(root):
        out.extend(os.path.join(top, f) for f in files)
    return sorted(out)


def machine_corpus() -> List[str]:
    out = []
    for root in ("/usr", "/opt"):
        for top, _, files in os.walk(root):
            out.extend(os.path.join(top, f) for f in files if f.lower().endswith(MACHINE_SUFFIXES)
                       and os.path.isfile(os.path.join(top, f)) and not os.path.islink(os.path.join(top, f)))
    return sorted(out)


def made_corpus(scratch: str) -> List[str]:
    out = []
    made = os.path.join(scratch, "made")
    os.makedirs(made, exist_ok=True)
    for tree in MADE_TREES:
        if not os.path.isdir(tree):
            continue
        base = tree.strip("/").replace("/", "-")
        parent, leaf = os.path.split(tree.rstrip("/"))
        tools = {
            "zip": (["zip", "-q", "-r", "-y", None, leaf], parent),
            "7zz": (["7zz", "a", "-tzip", "-bso0", "-bsp0", None, leaf], parent),
            "jar": (["jar", "cfM", None, leaf], parent),
        }
        for tool, (argv, cwd) in tools.items():
            if shutil.which(argv[0]) is None:
                continue
            target = os.path.join(made, f"{base}.{tool}.zip")
            argv = [target if a is None else a for a in argv]
            subprocess.run(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
            if os.path.isfile(target):
                out.append(target)
        target = os.path.join(made, f"{base}.zipfile.zip")
        with zipfile.ZipFile(target, "w") as z:
            for f in tree_files(tree):
                if os.path.isfile(f) and not os.path.islink(f):
                    try:
                        z.write(f, os.path.relpath(f, parent))
                    except OSError:
                        pass
        out.append(target)
    return out


def refused_by_program(quorvane: str, path: str) -> Optional[bool]:
    """Whether the program refuses the archive for two entries of one path;
    None when it fails on it otherwise (the other findings come first)."""
    proc = subprocess.run([quorvane, "list", path], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
    if SAME_PATH in proc.stderr:
        return True
    return False if proc.returncode == 0 else None


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quorvane")
    parser.add_argument("--libarchive-tests")
    parser.add_argument("--peers")
    parser.add_argument("--list-refused", action="store_true", help="name each archive of (a) and its pairs")
    parser.add_argument("--keep", help="make the scratch files here and keep them")
    args = parser.parse_args()
    scratch = args.keep or tempfile.mkdtemp(prefix="measure-paths-")
    os.makedirs(scratch, exist_ok=True)
    corpora = {
        "libarchive": libarchive_corpus(args.libarchive_tests, scratch),
        "peers": tree_files(args.peers) if args.peers and os.path.isdir(args.peers) else [],
        "machine": machine_corpus(),
        "made": made_corpus(scratch),
    }
    disagreements = []
    print(f"{'corpus':<12} {'archives':>8} {'unread':>6} {'(a) same path':>14} {'(b) case only':>14}")
    for corpus, paths in corpora.items():
        read = unread = same_count = case_count = 0
        listed = []
        for path in paths:
            kind = kind_of(path)
            if kind is None:
                continue
            entries = zip_entries(path) if kind == "zip" else rar_entries(path, args.quorvane)
            if entries.error is not None:
                unread += 1
                continue
            read += 1
            same, case = findings(entries)
            if same:
                same_count += 1
                listed.append(("a", path, same))
            elif case:
                case_count += 1
                listed.append(("b", path, case))
            if args.quorvane and kind == "zip":
                refused = refused_by_program(args.quorvane, path)
                if refused is not None and refused != bool(same):
                    disagreements.append(path)
        share = lambda n: f"{n} ({100.0 * n / read:.2f} %)" if read else "0"
        print(f"{corpus:<12} {read:>8} {unread:>6} {share(same_count):>14} {share(case_count):>14}")
        if args.list_refused:
            for what, path, pairs in listed:
                shown = ", ".join(f"{a!r} / {b!r}" for a, b in pairs[:3])
                more = f" and {len(pairs) - 3} more" if len(pairs) > 3 else ""
                print(f"  ({what}) {path}: {shown}{more}")
    for path in disagreements:
        print(f"program and measurement disagree on {path}")
    if not args.keep:
        shutil.rmtree(scratch, ignore_errors=True)
    return 1 if disagreements else 0


if __name__ == "__main__":
    sys.exit(main())
