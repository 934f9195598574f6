#!/usr/bin/env python3
"""quorvane against the archive tools people use, and against the machine.

Generates its workloads once into a cache directory, checks that every
command does the job (the right names, the right bytes) before timing it,
times all commands of a job in one hyperfine run, measures each command's
peak resident memory with /usr/bin/time, and writes a Markdown report with
an PNG chart (gnuplot).

    bench.py --quorvane BUILD/quorvane --report docs/benchmarks.md
    bench.py --quick --quorvane BUILD/quorvane --report BUILD/bench-quick/benchmarks.md

--quick uses small workloads only (no 1 GiB files) and few runs: it shows
that the benchmark works, its numbers mean little.
"""
import argparse
import base64
import hashlib
import json
import math
import os
import platform
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib
from typing import Callable, NamedTuple, Optional

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
GENERATOR_VERSION = "1"  # bump to regenerate every cached workload


def log(*parts):
    print("bench:", *parts, file=sys.stderr, flush=True)


def die(*parts):
    log(*parts)
    sys.exit(1)


# ---- workloads ------------------------------------------------------------

WORDS = ("the of and to in is was that for on with as by at from this be or "
         "archive entry header central directory local record sandbox reader "
         "stream block buffer window deflate inflate checksum offset length "
         "process filter descriptor memory limit table chart median ratio "
         "quick brown fox jumps over lazy dog lorem ipsum dolor sit amet "
         "consectetur adipiscing elit sed do eiusmod tempor incididunt ut "
         "labore et dolore magna aliqua enim ad minim veniam quis nostrud").split()


def text_chunk(rng, size):
    out, n = [], 0
    while n < size:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 16)))
        line = line.capitalize() + ".\n"
        out.append(line)
        n += len(line)
    return "".join(out).encode()[:size]


def entry_data_offset(path, info):
    """Offset of an entry's data: after its local header, name and extra."""
    with open(path, "rb") as f:
        f.seek(info.header_offset)
        header = f.read(30)
    if header[:4] != b"PK\x03\x04":
        die("no local header for", info.filename, "in", path)
    name_len, extra_len = struct.unpack("<HH", header[26:30])
    return info.header_offset + 30 + name_len + extra_len


def make_small_zip(path):
    names = []
    with zipfile.ZipFile(path + ".tmp", "w", zipfile.ZIP_DEFLATED) as z:
        for i in range(10):
            name = "docs/file%02d.txt" % i
            z.writestr(name, ("line %d of a small text file\n" % i) * (20 + i))
            names.append(name)
    os.replace(path + ".tmp", path)


def many_names(count):
    # 10 top directories, 100 below each, files spread evenly below those.
    per_dir = max(1, count // 1000)
    return ["d%02d/s%03d/f%06d.txt" % (i // (per_dir * 100) % 100, i // per_dir % 100, i)
            for i in range(count)]


def make_many_zip(path, count):
    with zipfile.ZipFile(path + ".tmp", "w", zipfile.ZIP_STORED) as z:
        for i, name in enumerate(many_names(count)):
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 12, 0, 0))
            z.writestr(info, b"entry %d\n" % i)
    os.replace(path + ".tmp", path)


def make_small_files_zip(path, count):
    """`count` deflated text files of 200 bytes to 4 KiB, as a source tree
    or a mail's attachments might hold them."""
    rng = random.Random(7)
    pool = text_chunk(rng, 1 << 20)
    with zipfile.ZipFile(path + ".tmp", "w", zipfile.ZIP_DEFLATED) as z:
        for name in many_names(count):
            size = rng.randint(200, 4096)
            start = rng.randrange(len(pool) - size)
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 12, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, pool[start:start + size])
    os.replace(path + ".tmp", path)


def make_stored_zip(path, size):
    seed = random.Random(3).randbytes(1 << 24)
    with zipfile.ZipFile(path + ".tmp", "w", zipfile.ZIP_STORED, allowZip64=True) as z:
        with z.open("big.bin", "w", force_zip64=True) as w:
            left = size
            while left > 0:
                piece = seed[: min(left, len(seed))]
                w.write(piece)
                left -= len(piece)
    os.replace(path + ".tmp", path)


def make_text_zip(path, size):
    rng = random.Random(4)
    chunks = [text_chunk(rng, 1 << 20) for _ in range(min(64, max(1, size >> 20)))]
    with zipfile.ZipFile(path + ".tmp", "w", zipfile.ZIP_DEFLATED, compresslevel=6,
                         allowZip64=True) as z:
        with z.open("text.txt", "w", force_zip64=True) as w:
            left = size
            while left > 0:
                piece = rng.choice(chunks)[: left]
                w.write(piece)
                left -= len(piece)
    os.replace(path + ".tmp", path)


def uudecode(text):
    out, started = bytearray(), False
    for line in text.splitlines():
        if not started:
            started = line.startswith("begin ")
            continue
        if line.strip() == "end":
            break
        if line:
            n = (ord(line[0]) - 32) & 63
            out += __import__("binascii").a2b_uu(line[: ((n + 2) // 3) * 4 + 1])
    return bytes(out)


# A solid RAR v4 archive: no tool here writes RAR compression, so the files
# are copies of one compressed file of libarchive's samples (its data starts
# with tables of its own and reaches back only into itself), each header
# flagged solid, so that the files go on from each other's decoder state as
# in a solid archive; reading the last decodes every one before it.
SOLID_SAMPLE = "test_read_format_rar_compress_normal"
SOLID_MEMBER = "LibarchiveAddingTest.html"
RAR4_SIGNATURE = b"Rar!\x1a\x07\x00"


def rar4_block(head_type, flags, body):
    header = bytes([head_type]) + struct.pack("<HH", flags, 7 + len(body)) + body
    return struct.pack("<H", zlib.crc32(header) & 0xFFFF) + header


def solid_names(count):
    return ["solid%05d.html" % i for i in range(count)]


def make_solid_rar(path, count, libarchive_src):
    with open(os.path.join(libarchive_src, "libarchive", "test", SOLID_SAMPLE + ".rar.uu")) as f:
        data = uudecode(f.read())
    at = len(RAR4_SIGNATURE)
    while True:  # the sample's first file block
        head_type, flags, size = data[at + 2], *struct.unpack_from("<HH", data, at + 3)
        packed = struct.unpack_from("<I", data, at + 7)[0] if flags & 0x8000 else 0
        if head_type == 0x74:
            break
        at += size + packed
    fixed = data[at + 7:at + 32]  # sizes, host, CRC, time, versions, method, name length, attributes
    packed_data = data[at + size:at + size + packed]
    blocks = [RAR4_SIGNATURE, rar4_block(0x73, 0x0008, bytes(6))]  # the main header says solid
    for i, name in enumerate(solid_names(count)):
        body = fixed[:-6] + struct.pack("<H", len(name)) + fixed[-4:] + name.encode()
        # Long block, the sample's dictionary bits, solid after the first.
        blocks.append(rar4_block(0x74, 0x8000 | (flags & 0x00E0) | (0x0010 if i else 0), body))
        blocks.append(packed_data)
    blocks.append(rar4_block(0x7B, 0x4000, b""))
    with open(path + ".tmp", "wb") as f:
        f.write(b"".join(blocks))
    os.replace(path + ".tmp", path)


def ensure(path, maker, *args):
    if not os.path.exists(path):
        log("generating", os.path.basename(path))
        maker(path, *args)
    return path


def workloads(cache, quick, libarchive_src):
    """The jobs: (id, title, archive, op, entry name or None, limit or None)."""
    d = os.path.join(cache, "workloads-v" + GENERATOR_VERSION)
    os.makedirs(d, exist_ok=True)
    many = 2000 if quick else 100000
    big = (4 << 20) if quick else (1 << 30)
    # W7: every entry of many small files, and list + one cat per entry on
    # fewer of them (at 10,000 that takes minutes: it grows with the square).
    small_files = 1000 if quick else 10000
    small_files_by_cat = 50 if quick else 500
    w1 = ensure(os.path.join(d, "w1-small.zip"), make_small_zip)
    w2 = ensure(os.path.join(d, "w2-many-%d.zip" % many), make_many_zip, many)
    w3 = ensure(os.path.join(d, "w3-stored-%d.zip" % big), make_stored_zip, big)
    w4 = ensure(os.path.join(d, "w4-text-%d.zip" % big), make_text_zip, big)
    w7 = ensure(os.path.join(d, "w7-small-files-%d.zip" % small_files), make_small_files_zip,
                small_files)
    w7_by_cat = ensure(os.path.join(d, "w7-small-files-%d.zip" % small_files_by_cat),
                       make_small_files_zip, small_files_by_cat)
    solid_files = 200 if quick else 3300  # of 20111 bytes: 4 MiB, 63 MiB
    w9 = ensure(os.path.join(d, "w9-solid-%d.rar" % solid_files), make_solid_rar, solid_files,
                libarchive_src)
    rars = {}
    for key, stem in (("rar4", "test_read_format_rar_filter"), ("rar5", "test_read_format_rar5_arm")):
        target = os.path.join(d, stem + ".rar")
        if not os.path.exists(target):
            with open(os.path.join(libarchive_src, "libarchive", "test", stem + ".rar.uu")) as f:
                data = uudecode(f.read())
            with open(target + ".tmp", "wb") as f:
                f.write(data)
            os.replace(target + ".tmp", target)
        rars[key] = target

    def info(path):
        with zipfile.ZipFile(path) as z:
            return z.infolist()[0]

    i3, i4 = info(w3), info(w4)
    w2_names = many_names(many)
    kib = lambda n: "%d MiB" % (n >> 20) if n < (1 << 30) else "%d GiB" % (n >> 30)
    jobs = [
        ("W1 list", "list a 10-entry ZIP", w1, "list", None, ("spawn", [])),
        ("W1 cat", "cat one entry of a 10-entry ZIP", w1, "cat", "docs/file05.txt", ("spawn", [])),
        ("W2 list", "list %d tiny entries" % many, w2, "list", None, ("read", ["read", w2])),
        ("W3 cat", "cat a %s stored entry" % kib(big), w3, "cat", "big.bin",
         ("crc", ["crc", w3, str(entry_data_offset(w3, i3)), str(i3.compress_size)])),
        ("W4 cat", "cat %s of deflated text" % kib(big), w4, "cat", "text.txt",
         ("inflate", ["inflate", w4, str(entry_data_offset(w4, i4)), str(i4.compress_size)])),
        ("W5 cat first", "cat the first of %d entries" % many, w2, "cat", w2_names[0], ("read", ["read", w2])),
        ("W5 cat middle", "cat the middle one of %d entries" % many, w2, "cat", w2_names[many // 2],
         ("read", ["read", w2])),
        ("W5 cat last", "cat the last of %d entries" % many, w2, "cat", w2_names[-1], ("read", ["read", w2])),
        ("W6 RAR4 list", "list a RAR v4 archive", rars["rar4"], "list", None, None),
        ("W6 RAR4 cat", "cat a compressed RAR v4 entry", rars["rar4"], "cat", "bsdcat.exe", None),
        ("W6 RAR5 list", "list a RAR5 archive", rars["rar5"], "list", None, None),
        ("W6 RAR5 cat", "cat a compressed RAR5 entry", rars["rar5"], "cat", "elf-Linux-ARMv7-ls", None),
        ("W7 dump", "read every entry of %d small files" % small_files, w7, "all", None,
         ("read", ["read", w7])),
        ("W7 list+cat", "read every entry of %d small files, also by list + one cat per entry"
         % small_files_by_cat, w7_by_cat, "all-by-cat", None, ("read", ["read", w7_by_cat])),
        ("W8 dump", "dump %s of deflated text, against cat of the entry" % kib(big), w4, "dump",
         "text.txt", ("inflate", ["inflate", w4, str(entry_data_offset(w4, i4)), str(i4.compress_size)])),
        ("W9 cat last", "cat the last of %d files of a solid RAR v4 archive (%s)"
         % (solid_files, kib(solid_files * 20111)), w9, "cat", solid_names(solid_files)[-1], None),
        ("W9 dump", "read every file of that solid RAR v4 archive", w9, "all", None, None),
    ]
    expected_names = {
        w1: ["docs/file%02d.txt" % i for i in range(10)],
        w2: w2_names,
        w3: ["big.bin"],
        w4: ["text.txt"],
        rars["rar4"]: ["bsdcat.exe"],
        rars["rar5"]: ["elf-Linux-ARMv7-ls"],
        w7: many_names(small_files),
        w7_by_cat: many_names(small_files_by_cat),
        w9: solid_names(solid_files),
    }
    return jobs, expected_names


# ---- tools ----------------------------------------------------------------

def build_tools(cache, quorvane, quorvane_zlib=None):
    """Same-source bsdtar and the limit programs; returns the command table."""
    prefix = subprocess.run(["bash", os.path.join(ROOT, "scripts", "libarchive.sh"), "--with-bsdtar"],
                            check=True, stdout=subprocess.PIPE, text=True).stdout.strip()
    bsdtar_same = os.path.join(prefix, "bsdtar", "bin", "bsdtar")
    if not os.access(bsdtar_same, os.X_OK):
        die("no same-source bsdtar at", bsdtar_same)
    src = os.path.join(HERE, "limits.c")
    with open(src, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()[:12]
    # The ISA-L limits link the ISA-L the program's libarchive is built with.
    with open(os.path.join(prefix, "isal-prefix")) as f:
        isal = f.read().strip()
    tools = os.path.join(cache, "tools-" + digest + "-" + os.path.basename(isal))
    limits, noop = os.path.join(tools, "limits"), os.path.join(tools, "noop")
    if not (os.path.exists(limits) and os.path.exists(noop)):
        os.makedirs(tools, exist_ok=True)
        log("building the limit programs")
        subprocess.run(["cc", "-O2", "-DWITH_ISAL", "-I", os.path.join(isal, "include"),
                        "-o", limits + ".tmp", src, os.path.join(isal, "lib", "libisal.a"), "-lz"],
                       check=True)
        subprocess.run(["cc", "-O2", "-static", "-DNOOP", "-o", noop + ".tmp", src], check=True)
        os.replace(limits + ".tmp", limits)
        os.replace(noop + ".tmp", noop)
    return {"quorvane": os.path.abspath(quorvane), "bsdtar_same": bsdtar_same,
            "quorvane_zlib": os.path.abspath(quorvane_zlib) if quorvane_zlib else None,
            "limits": limits, "noop": noop, "libarchive_src": os.path.join(prefix, "src")}


def version_of(cmd):
    try:
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=10)
    except OSError:
        return None
    lines = [l.strip() for l in r.stdout.splitlines() if l.strip()]
    return lines[0] if lines else None


class Peer(NamedTuple):
    label: str
    list: Callable      # archive -> argv listing it
    cat: Callable       # archive, name -> argv writing that entry
    all: Optional[Callable]  # archive -> argv writing every entry's data, or None


def peers(t):
    """Name -> Peer; tools that are missing are left out. `quorvane` reads
    every entry with `dump`; `quorvane-list-cat` with `list` and one `cat`
    per entry; `quorvane-cat` is only timed against `dump` (W8)."""
    q = t["quorvane"]
    out = {
        "quorvane": Peer("quorvane (confined)", lambda a: [q, "list", a],
                         lambda a, n: [q, "cat", a, base64.b64encode(n.encode()).decode()],
                         lambda a: [q, "dump", a]),
        "bsdtar-3.7.4": Peer("bsdtar 3.7.4, same source", lambda a: [t["bsdtar_same"], "-tf", a],
                             lambda a, n: [t["bsdtar_same"], "-xOf", a, n],
                             lambda a: [t["bsdtar_same"], "-xOf", a]),
    }
    if shutil.which("bsdtar"):
        out["bsdtar-debian"] = Peer("bsdtar (Debian)", lambda a: ["bsdtar", "-tf", a],
                                    lambda a, n: ["bsdtar", "-xOf", a, n],
                                    lambda a: ["bsdtar", "-xOf", a])
    if shutil.which("unzip"):
        out["unzip"] = Peer("unzip", lambda a: ["unzip", "-Z1", a], lambda a, n: ["unzip", "-p", a, n],
                            lambda a: ["unzip", "-p", a])
    if shutil.which("7zz"):
        out["7zz"] = Peer("7-Zip 7zz", lambda a: ["7zz", "l", "-ba", a],
                          lambda a, n: ["7zz", "e", "-so", "-bd", a, n],
                          lambda a: ["7zz", "x", "-so", "-bd", a])
    if shutil.which("lsar") and shutil.which("unar"):
        out["unar"] = Peer("lsar/unar", lambda a: ["lsar", a],
                           lambda a, n: ["unar", "-q", "-o", "-", a, n],
                           lambda a: ["unar", "-q", "-o", "-", a])
    return out


def job_commands(op, archive, entry, table, t):
    """(peer, argv) of every command a job times, before the output check."""
    if op == "list":
        return [(p, peer.list(archive)) for p, peer in table.items()]
    # The zlib-only build (before ISA-L), where given: not a peer, a
    # before/after comparison of the entry data jobs.
    qz = t.get("quorvane_zlib")
    before = []
    if qz and op in ("cat", "dump") and entry in ("big.bin", "text.txt"):
        before = [("quorvane-zlib", [qz, "dump", archive] if op == "dump"
                   else [qz, "cat", archive, base64.b64encode(entry.encode()).decode()])]
    if op == "cat":
        return [(p, peer.cat(archive, entry)) for p, peer in table.items()] + before
    if op == "dump":  # dump of a one-entry archive against cat of the entry
        return [("quorvane", table["quorvane"].all(archive)),
                ("quorvane-cat", table["quorvane"].cat(archive, entry)),
                ("bsdtar-3.7.4", table["bsdtar-3.7.4"].cat(archive, entry))] + before
    commands = [(p, peer.all(archive)) for p, peer in table.items() if peer.all]
    if op == "all-by-cat":
        commands.append(("quorvane-list-cat",
                         ["sh", os.path.join(HERE, "list-then-cat.sh"), t["quorvane"], archive]))
    return commands


EXTRA_LABELS = {
    "quorvane-cat": "quorvane cat (confined)",
    "quorvane-zlib": "quorvane, zlib-only build (before ISA-L)",
    "quorvane-list-cat": "quorvane list + one cat per entry",
}


def label_of(table, p):
    return table[p].label if p in table else EXTRA_LABELS[p]


# ---- checks ---------------------------------------------------------------

def listed_names(peer, text):
    lines = [l for l in text.split("\n") if l]
    if peer == "quorvane":
        return [base64.b64decode(l.split("\t")[2]).decode() for l in lines]
    if peer == "7zz":
        return [l.split()[-1] for l in lines]
    if peer == "unar":
        return lines[1:]
    return lines


def undump(stream, h):
    """Reads `quorvane dump` output from `stream`, feeding the data of every
    entry to `h`; returns the number of data bytes, or None when the output
    breaks the framing or an entry's data failed."""
    n = 0
    while True:
        line = stream.readline()
        if not line:
            return n
        fields = line.split(b"\t")
        if len(fields) != 3 or not line.endswith(b"\n"):
            return None
        if fields[0] != b"F":
            continue
        while True:
            line = stream.readline()
            if line == b"0\n":
                break
            if not line.endswith(b"\n") or not line[:-1].isdigit():
                return None
            chunk = stream.read(int(line))
            if len(chunk) != int(line):
                return None
            h.update(chunk)
            n += len(chunk)


def run_check(argv, expect, op, peer):
    """Runs argv once; True when it printed the expected names or bytes
    (the data inside the framing, for quorvane dump)."""
    try:
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    except OSError:
        return False
    if op == "list":
        out = p.stdout.read().decode("utf-8", "replace")
        return p.wait() == 0 and expect(out)
    h, n = hashlib.sha256(), 0
    if argv[1:2] == ["dump"] and peer in ("quorvane", "quorvane-zlib"):
        n = undump(p.stdout, h)
    else:
        while True:
            block = p.stdout.read(1 << 20)
            if not block:
                break
            h.update(block)
            n += len(block)
    return p.wait() == 0 and (h.hexdigest(), n) == expect


def solid_digest(archive, entry, count, t):
    """W9: every file is the sample's one file, whose bytes the same-source
    reader takes from the sample itself (not solid, so it reads it)."""
    sample = os.path.join(os.path.dirname(archive), SOLID_SAMPLE + ".rar")
    if not os.path.exists(sample):
        with open(os.path.join(t["libarchive_src"], "libarchive", "test", SOLID_SAMPLE + ".rar.uu")) as f:
            data = uudecode(f.read())
        with open(sample + ".tmp", "wb") as f:
            f.write(data)
        os.replace(sample + ".tmp", sample)
    p = subprocess.run([t["bsdtar_same"], "-xOf", sample, SOLID_MEMBER], stdout=subprocess.PIPE)
    if p.returncode != 0:
        die("bsdtar cannot read", SOLID_MEMBER, "from", sample)
    files = 1 if entry else count
    h = hashlib.sha256()
    for _ in range(files):
        h.update(p.stdout)
    return h.hexdigest(), files * len(p.stdout)


def all_digest(archive):
    """Every regular entry's bytes in archive order, as Python's ZIP reader
    sees them: what reading every entry must write."""
    h, n = hashlib.sha256(), 0
    with zipfile.ZipFile(archive) as z:
        for info in z.infolist():
            if info.is_dir():
                continue
            with z.open(info) as f:
                for block in iter(lambda: f.read(1 << 20), b""):
                    h.update(block)
                    n += len(block)
    return h.hexdigest(), n


def entry_digest(archive, name, t):
    """The entry's bytes as the same-source reader and, where it can, Python's
    own ZIP reader see them; the two must agree."""
    argv = [t["bsdtar_same"], "-xOf", archive, name]
    p = subprocess.Popen(argv, stdout=subprocess.PIPE)
    h, n = hashlib.sha256(), 0
    for block in iter(lambda: p.stdout.read(1 << 20), b""):
        h.update(block)
        n += len(block)
    if p.wait() != 0:
        die("bsdtar cannot read", name, "from", archive)
    if zipfile.is_zipfile(archive):
        z, h2, n2 = zipfile.ZipFile(archive), hashlib.sha256(), 0
        with z.open(name) as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                h2.update(block)
                n2 += len(block)
        if (h2.hexdigest(), n2) != (h.hexdigest(), n):
            die("bsdtar and Python's zipfile disagree on", name, "in", archive)
    return h.hexdigest(), n


# ---- measuring ------------------------------------------------------------

def peak_rss_kib(argv):
    with tempfile.NamedTemporaryFile("r") as tf:
        subprocess.run(["/usr/bin/time", "-o", tf.name, "-f", "%M", *argv],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            return int(tf.read().strip().splitlines()[-1])
        except (ValueError, IndexError):
            return None


def hyperfine(commands, runs, warmup, export):
    """runs: (least, most); hyperfine picks within them for about 3 s per
    command, so slow peers get the least and fast ones the most."""
    argv = ["hyperfine", "-N", "--style", "none", "--warmup", str(warmup),
            "--min-runs", str(runs[0]), "--max-runs", str(runs[1]), "--export-json", export]
    for name, cmd in commands:
        argv += ["-n", name, " ".join(cmd)]
    r = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        sys.stderr.write(r.stderr)
        die("hyperfine failed")
    with open(export) as f:
        return json.load(f)["results"]


def runs_for(job_id, quick):
    """((least runs, most runs), warm-up runs) for a job."""
    if quick:
        return ((5, 5), 1) if job_id.startswith(("W1", "W6")) else ((3, 3), 1)
    if job_id.startswith(("W1", "W6")):
        return (30, 200), 10
    if job_id.startswith(("W3", "W4", "W8")):
        return (3, 7), 1
    if job_id == "W7 list+cat":
        return (3, 5), 1
    return (5, 20), 2


# ---- report ---------------------------------------------------------------

def fmt_time(s):
    return "%.2f ms" % (s * 1e3) if s < 1 else "%.3f s" % s


def fmt_ratio(r):
    return "—" if r is None else ("%.2f" % r if r >= 0.1 else "%.3f" % r)


TARGETS = {  # job prefix -> (what, bound, reference)
    "W1": ("≤ 1.2 × spawn limit", 1.2, "limit"),
    "W2": ("≤ 0.5 × bsdtar 3.7.4, ≤ 1.0 × unzip, peak RSS ≤ 8 MiB", 0.5, "bsdtar"),
    "W3": ("≤ 0.7 × bsdtar 3.7.4", 0.7, "bsdtar"),
    "W4": ("≤ 0.5 × bsdtar 3.7.4 and every other peer, ≤ 1.1 × inflate limit", 0.5, "best"),
    "W5": ("≤ 0.5 × bsdtar 3.7.4, ≤ 1.0 × unzip, peak RSS ≤ 8 MiB", 0.5, "bsdtar"),
    "W6": ("≤ 1.0 × bsdtar 3.7.4", 1.0, "bsdtar"),
    "W7": ("≤ 1.0 × best peer", 1.0, "best"),
    "W8": ("≤ 1.05 × quorvane cat, ≤ 0.5 × bsdtar 3.7.4 -xOf, peak RSS as cat's", 1.05, "cat"),
    "W9": ("≤ 1.0 × unar", 1.0, "unar"),
}
# How much more memory `dump` may take than `cat` and still count as the same.
RSS_SAME_KIB = 256
# Jobs that must also be as fast as unzip, the central-directory reader, and
# whose peak RSS is bounded.
UNZIP_BOUND = {"W2": 1.0, "W5": 1.0}
RSS_BOUND_KIB = 8192
# Jobs that only some tools can do: solid RAR v4 is read by unar, and by
# neither bsdtar (libarchive 3.7.4 refuses solid RAR v4) nor 7-Zip (Debian's
# has no RAR codec).
JOB_PEERS = {"W9": ("quorvane", "unar")}


def write_chart(rows, path_png, data_path):
    """Bars per job: quorvane, the best other peer and the limit, each as a
    multiple of bsdtar 3.7.4's time (log scale)."""
    ratios = [v / r["bsdtar"] for r in rows for v in (r["quorvane"], r["best_other"], r["limit"]) if v]
    low = 2.0 ** math.floor(math.log2(min(ratios + [0.25])) - 0.5)
    high = 2.0 ** math.ceil(math.log2(max(ratios + [2.0])) + 0.5)
    tics, t = [], low
    while t <= high * 1.001:
        tics.append('"%s" %g' % ("%g" % t if t >= 1 else "1/%d" % round(1 / t), t))
        t *= 2
    with open(data_path, "w") as f:
        f.write("# job quorvane best_other limit\n")
        for r in rows:
            b = r["bsdtar"]
            f.write('"%s" %g %g %s\n' % (r["job"], r["quorvane"] / b, r["best_other"] / b,
                                         "%g" % (r["limit"] / b) if r["limit"] else "-"))
    script = """
set terminal pngcairo size 1100,480 font "sans,11" background "white"
set output '%s'
set title "Time as a multiple of unconfined bsdtar 3.7.4 (same parser = 1, lower is better)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set logscale y 2
set yrange [%g:%g]
set ytics (%s)
set grid ytics
set datafile missing "-"
set key top left
set xrange [-0.6:%g]
set xtics nomirror rotate by -25 font "sans,10"
set arrow from graph 0, first 1 to graph 1, first 1 nohead lw 2 dt 2 lc rgb "#444444" front
plot '%s' using 2:xtic(1) title "quorvane (confined)" lc rgb "#1f77b4", \\
     '' using 3 title "best other tool" lc rgb "#ff7f0e", \\
     '' using 4 title "physical limit" lc rgb "#2ca02c", \\
     '' using ($0 - 0.27):($2 * 1.3):(sprintf("%%.2f", $2)) with labels font "sans,9" notitle
""" % (path_png, low, high, ", ".join(tics), len(rows) - 0.4, data_path)
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def machine_line():
    cpu = platform.processor() or "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return "%s, %d cores, Linux %s" % (cpu, os.cpu_count() or 0, platform.release())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quorvane", required=True)
    ap.add_argument("--report", required=True)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--cache", default=os.path.join(
        os.environ.get("QUORVANE_CACHE") or os.path.join(
            os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "quorvane"), "bench"))
    ap.add_argument("--only", default="", help="comma-separated job prefixes, e.g. W2,W5")
    ap.add_argument("--quorvane-zlib", default="",
                    help="the zlib-only build (QUORVANE_ZLIB_ONLY), timed beside W3, W4 and W8")
    args = ap.parse_args()
    for tool in ("hyperfine", "gnuplot", "cc"):
        if not shutil.which(tool):
            die("missing", tool, "(scripts/deps.sh bench installs it)")
    if not os.path.exists("/usr/bin/time"):
        die("missing /usr/bin/time (scripts/deps.sh bench installs it)")
    started = time.time()
    os.makedirs(args.cache, exist_ok=True)
    t = build_tools(args.cache, args.quorvane, args.quorvane_zlib)
    jobs, expected_names = workloads(args.cache, args.quick, t["libarchive_src"])
    only = [p for p in args.only.split(",") if p]
    if only:
        jobs = [j for j in jobs if any(j[0].startswith(p) for p in only)]
    all_peers = peers(t)
    out_dir = os.path.dirname(os.path.abspath(args.report))
    os.makedirs(out_dir, exist_ok=True)
    rows, sections = [], []
    with tempfile.TemporaryDirectory() as tmp:
        for job_id, title, archive, op, entry, limit in jobs:
            names = expected_names[archive]
            table = {p: peer for p, peer in all_peers.items() if p in JOB_PEERS.get(job_id[:2], all_peers)}
            if job_id[:2] in JOB_PEERS and len(table) < len(JOB_PEERS[job_id[:2]]):
                log("%s: skipped, %s not installed" % (job_id, " and ".join(
                    p for p in JOB_PEERS[job_id[:2]] if p not in table)))
                continue
            if op == "list":
                want = sorted(names)
                expect = {p: (lambda out, p=p: sorted(
                    n.rstrip("/") for n in listed_names(p, out) if not n.endswith("/")) == want)
                          for p in table}
            else:
                if job_id.startswith("W9"):
                    digest = solid_digest(archive, entry, len(names), t)
                else:
                    digest = entry_digest(archive, entry, t) if entry else all_digest(archive)
                expect = {p: digest for p in list(table) + list(EXTRA_LABELS)}
            commands, skipped = [], []
            for p, argv in job_commands(op, archive, entry, table, t):
                if run_check(argv, expect[p], op, p):
                    commands.append((p, argv))
                elif p in ("quorvane", "bsdtar-3.7.4") or p in EXTRA_LABELS:
                    die(job_id, ":", label_of(table, p), "does not do the job:", " ".join(argv))
                else:
                    skipped.append(label_of(table, p))
            if not any(p not in ("quorvane", "limit") and p in table for p, _ in commands):
                log("%s: skipped, no other tool does the job" % job_id)
                continue
            if limit:
                kind, largs = limit
                argv = [t["noop"]] if kind == "spawn" else [t["limits"], *largs]
                r = subprocess.run(argv, stdout=subprocess.PIPE, text=True)
                if r.returncode != 0:
                    die(job_id, ": the limit program failed:", " ".join(argv))
                if kind == "crc" and int(r.stdout, 16) != zipfile.ZipFile(archive).infolist()[0].CRC:
                    die(job_id, ": the limit program's CRC-32 is wrong")
                if kind == "inflate" and int(r.stdout) != zipfile.ZipFile(archive).infolist()[0].file_size:
                    die(job_id, ": the limit program inflated the wrong size")
                commands.append(("limit", argv))
                if kind in ("crc", "inflate"):
                    # The same limit with ISA-L, which the program now uses.
                    argv = [t["limits"], "isal-" + largs[0], *largs[1:]]
                    r = subprocess.run(argv, stdout=subprocess.PIPE, text=True)
                    if r.returncode != 0 or r.stdout != subprocess.run(
                            [t["limits"], *largs], stdout=subprocess.PIPE, text=True).stdout:
                        die(job_id, ": the ISA-L limit program does not give zlib's result")
                    commands.append(("limit-isal", argv))
            runs, warmup = runs_for(job_id, args.quick)
            log("%s: timing %d commands, %d to %d runs each" % (job_id, len(commands), *runs))
            results = hyperfine(commands, runs, warmup, os.path.join(tmp, "hf.json"))
            med = {r["command"]: r["median"] for r in results}
            spread = {r["command"]: (min(r["times"]), max(r["times"])) for r in results}
            rss = {p: peak_rss_kib(argv) for p, argv in commands}
            bsd = med.get("bsdtar-3.7.4")
            # The other tools; quorvane's own other commands are not peers.
            other = {p: m for p, m in med.items() if p in table and p != "quorvane"}
            best_peer = min(other.values())
            limit_t = med.get("limit")
            lines = ["### %s — %s" % (job_id, title), "",
                     "| command | median | min – max | × best peer | × bsdtar 3.7.4 | × limit | peak RSS |",
                     "|---|---:|---:|---:|---:|---:|---:|"]
            for p, argv in commands:
                label = ("physical limit (%s)" % limit[0] if p == "limit" else
                         "physical limit (%s, ISA-L)" % limit[0] if p == "limit-isal" else
                         label_of(table, p))
                m = med[p]
                lines.append("| %s | %s | %s – %s | %s | %s | %s | %s |" % (
                    label if p != "quorvane" else "**%s**" % label, fmt_time(m),
                    fmt_time(spread[p][0]), fmt_time(spread[p][1]),
                    fmt_ratio(m / best_peer) if not p.startswith("limit") else "—",
                    fmt_ratio(m / bsd) if bsd else "—",
                    fmt_ratio(m / limit_t) if limit_t else "—",
                    "%.1f MiB" % (rss[p] / 1024) if rss[p] else "?"))
            lines.append("")
            lines.append("Command lines: " + "; ".join(
                "`%s`" % " ".join(os.path.basename(a) if os.path.isabs(a) else a for a in argv)
                for _, argv in commands))
            if skipped:
                lines.append("")
                lines.append("Cannot do this job (output check failed): " + ", ".join(skipped) + ".")
            lines.append("")
            sections.append("\n".join(lines))
            best_other_name = min(other, key=lambda p: other[p] if p != "bsdtar-3.7.4" else float("inf"))
            if bsd is None:
                # Not a bsdtar job: the summary alone has it, not the chart.
                rows.append({"job": job_id, "quorvane": med["quorvane"], "bsdtar": None, "best": best_peer,
                             "best_other": other[best_other_name], "limit": None, "limit_isal": None,
                             "zlib_build": None, "rss": rss.get("quorvane"), "cat": None, "cat_rss": None,
                             "unzip": None, "unar": med.get("unar"),
                             "best_other_label": label_of(table, best_other_name)})
                continue
            rows.append({"job": job_id, "quorvane": med["quorvane"], "bsdtar": bsd,
                         "best": best_peer, "best_other": other[best_other_name]
                         if best_other_name != "bsdtar-3.7.4" else bsd,
                         "limit": limit_t, "limit_isal": med.get("limit-isal"),
                         "zlib_build": med.get("quorvane-zlib"), "rss": rss.get("quorvane"),
                         "cat": med.get("quorvane-cat"), "cat_rss": rss.get("quorvane-cat"),
                         "unzip": med.get("unzip"),
                         "best_other_label": label_of(table, best_other_name)})

    report = os.path.abspath(args.report)
    chart = os.path.splitext(report)[0] + ".png"
    write_chart([r for r in rows if r["bsdtar"]], chart, os.path.join(out_dir, ".chart-data.txt"))
    os.remove(os.path.join(out_dir, ".chart-data.txt"))

    summary = ["| job | quorvane | × bsdtar 3.7.4 | × best peer | × unzip | × limit | peak RSS | target | "
               "ratio to target's reference | met |",
               "|---|---:|---:|---:|---:|---:|---:|---|---:|:-:|"]
    for r in rows:
        what, bound, ref = TARGETS[r["job"][:2]]
        value = {"limit": (r["quorvane"] / r["limit"]) if r["limit"] else None,
                 "bsdtar": (r["quorvane"] / r["bsdtar"]) if r["bsdtar"] else None,
                 "best": r["quorvane"] / r["best"],
                 "cat": (r["quorvane"] / r["cat"]) if r["cat"] else None,
                 "unar": (r["quorvane"] / r["unar"]) if r.get("unar") else None}[ref]
        met = value is not None and value <= bound
        if r["job"].startswith("W8"):
            met = met and r["quorvane"] / r["bsdtar"] <= 0.5
        if r["job"].startswith("W4") and r["limit"]:
            met = met and r["quorvane"] / r["limit"] <= 1.1
        if (" cat" in r["job"] or r["job"][:2] in UNZIP_BOUND) and r["rss"] and r["rss"] > RSS_BOUND_KIB:
            met = False
        if r["job"][:2] in UNZIP_BOUND:
            met = met and r["unzip"] is not None and r["quorvane"] / r["unzip"] <= UNZIP_BOUND[r["job"][:2]]
        if ref == "cat" and not (r["rss"] and r["cat_rss"] and r["rss"] <= r["cat_rss"] + RSS_SAME_KIB):
            met = False
        summary.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            r["job"], fmt_time(r["quorvane"]), fmt_ratio(r["quorvane"] / r["bsdtar"]) if r["bsdtar"] else "—",
            fmt_ratio(r["quorvane"] / r["best"]),
            fmt_ratio(r["quorvane"] / r["unzip"]) if r["unzip"] else "—",
            fmt_ratio(r["quorvane"] / r["limit"]) if r["limit"] else "—",
            "%.1f MiB" % (r["rss"] / 1024) if r["rss"] else "?", what,
            fmt_ratio(value) if value is not None else "—", "yes" if met else "**no**"))

    notes = []
    if not args.quick:
        with open(os.path.join(HERE, "notes.md")) as f:
            notes = [f.read()]
    versions = [
        ("quorvane", version_of([t["quorvane"], "version"])),
        ("bsdtar, same source", version_of([t["bsdtar_same"], "--version"])),
        ("bsdtar (Debian)", version_of(["bsdtar", "--version"])),
        ("unzip", version_of(["unzip", "-v"])),
        ("7zz", version_of(["7zz", "i"])),
        ("lsar", version_of(["lsar", "-v"])),
        ("hyperfine", version_of(["hyperfine", "--version"])),
    ]
    doc = ["# Benchmarks", "",
           "Generated by `make %s` on %s (%s), in %.0f s. Medians of hyperfine runs (`-N`, "
           "output to /dev/null); the machine is shared, so read ratios taken within one "
           "job's run rather than absolute times." % (
               "bench-quick" if args.quick else "bench", time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
               machine_line(), time.time() - started),
           "",
           "![time relative to bsdtar 3.7.4](%s)" % os.path.basename(chart), "",
           "## Summary", "",
           "Ratios are quorvane's median over the other command's median in the same hyperfine run. "
           "*bsdtar 3.7.4* is built from the same libarchive source with the same options, "
           "unconfined: the same parser without the sandbox. *Best peer* is the fastest of the "
           "other tools that pass the output check. Peak RSS is `/usr/bin/time`'s maximum "
           "resident set size.", ""] + summary + [
           "",
           "Physical limits: *spawn* starts a static program that returns at once; *read* reads "
           "the archive file once; *crc* reads the stored entry and computes its CRC-32; "
           "*inflate* is a bare zlib inflate loop over the entry's deflate stream; the ISA-L "
           "limits are the same with ISA-L's `crc32_gzip_refl` and `isal_inflate`, which the "
           "program uses. *quorvane, zlib-only build* is the same tree built with "
           "`QUORVANE_ZLIB_ONLY` (before ISA-L). "
           "The limit programs are bench/limits.c.", "",
           "## Per job", ""] + sections + notes + [
           "## Tools", ""] + ["- %s: %s" % (k, v or "not installed") for k, v in versions] + [""]
    with open(report, "w") as f:
        f.write("\n".join(doc))
    log("wrote", report, "and", chart)


if __name__ == "__main__":
    main()
