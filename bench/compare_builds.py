#!/usr/bin/env python3
"""Runs two builds of the program over corpora of archives and tells how
their outcomes differ: `list` and `dump` of every file (status, standard
output and standard error), and `cat` of the first regular entry the first
build lists. Used to show that a change refuses nothing it should not (an
old-against-new comparison), not by the tests.

Usage: bench/compare_builds.py OLD NEW CORPUS... [--show N]
A CORPUS is a file or a folder (searched for *.zip, *.jar, *.whl, *.rar,
*.apk, *.epub, *.docx, *.xlsx, *.odt and files without a suffix found in a
folder named like a fuzz corpus); libarchive's uuencoded samples (*.uu) are
decoded into a scratch folder first."""
import argparse
import collections
import os
import pathlib
import subprocess
import sys
import tempfile

SUFFIXES = {".zip", ".jar", ".whl", ".rar", ".apk", ".epub", ".docx", ".xlsx", ".pptx", ".odt", ".ods", ".egg",
            ".war", ".ear", ".aar", ".xpi", ".nupkg", ".cbz", ".cbr", ".exe"}


def uudecode(text: bytes) -> bytes:
    import binascii
    out = bytearray()
    lines = text.splitlines()
    inside = False
    for line in lines:
        if line.startswith(b"begin "):
            inside = True
            continue
        if line.strip() == b"end":
            break
        if inside and line:
            try:
                out += binascii.a2b_uu(line)
            except binascii.Error:
                n = (line[0] - 32) & 63
                out += binascii.a2b_uu(line[:((n + 2) // 3) * 4 + 1])
    return bytes(out)


def files_of(corpus: pathlib.Path, scratch: pathlib.Path):
    paths = [corpus] if corpus.is_file() else sorted(p for p in corpus.rglob("*") if p.is_file())
    for p in paths:
        if p.suffix == ".uu":
            name = p.name[:-3]
            if pathlib.Path(name).suffix.lower() not in (".zip", ".rar", ".jar", ".exe", ".apk"):
                continue
            target = scratch / (p.parent.name + "-" + name)
            target.write_bytes(uudecode(p.read_bytes()))
            yield target
        elif p.suffix.lower() in SUFFIXES or (p.suffix == "" and p.stat().st_size < 1 << 20):
            yield p


def outcome(binary: str, *args) -> tuple:
    try:
        r = subprocess.run([binary, *args], capture_output=True, timeout=120)
        return (r.returncode, r.stdout, r.stderr)
    except subprocess.TimeoutExpired:
        return ("timeout", b"", b"")


def first_regular_key(listing: bytes):
    for line in listing.splitlines():
        fields = line.split(b"\t")
        if len(fields) == 3 and fields[0] == b"F" and fields[2]:
            return fields[2].decode()
    return None


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("corpora", nargs="+", type=pathlib.Path)
    parser.add_argument("--show", type=int, default=20, help="files to name per class")
    args = parser.parse_args()
    classes = collections.defaultdict(list)
    texts = collections.Counter()
    with tempfile.TemporaryDirectory() as scratch:
        scratch = pathlib.Path(scratch)
        for corpus in args.corpora:
            if not corpus.exists():
                print(f"(skipped: {corpus} is not here)")
                continue
            for path in files_of(corpus, scratch):
                old_list, new_list = outcome(args.old, "list", str(path)), outcome(args.new, "list", str(path))
                old_dump, new_dump = outcome(args.old, "dump", str(path)), outcome(args.new, "dump", str(path))
                k = first_regular_key(old_list[1])
                old_cat = outcome(args.old, "cat", str(path), k) if k else None
                new_cat = outcome(args.new, "cat", str(path), k) if k else None
                if (old_list, old_dump, old_cat) == (new_list, new_dump, new_cat):
                    cls = "identical"
                elif old_list[0] == 0 and new_list[0] != 0:
                    cls = "accepted before, refused now"
                    texts[new_list[2].decode(errors="replace").strip()] += 1
                elif old_list[0] != 0 and new_list[0] == 0:
                    cls = "refused before, accepted now"
                elif old_list[0] == 0 and new_list[0] == 0:
                    cls = "accepted both times, with other output"
                else:
                    cls = "refused both times, otherwise"
                classes[cls].append(str(path))
    total = sum(len(v) for v in classes.values())
    print(f"{total} files")
    for cls in ("identical", "accepted before, refused now", "refused before, accepted now",
                "accepted both times, with other output", "refused both times, otherwise"):
        files = classes.get(cls, [])
        print(f"  {cls}: {len(files)}")
        if cls != "identical":
            for f in files[:args.show]:
                print(f"      {f}")
    if texts:
        print("newly refused, by text:")
        for text, n in texts.most_common():
            print(f"  {n:6d}  {text}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
