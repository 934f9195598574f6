"""The bill of materials of the linked program: which Debian source packages,
at which versions, are compiled into it, under which licences and whose
copyright, worked out after every link from what the linker really took in.

The linker's map names every static archive a member was taken from and
every object file loaded; dpkg says which package holds each file, and which
source package and version that package was built from. The libarchive
built by scripts/libarchive.sh is not a dpkg package: its prefix records its
Debian version and keeps its source tree, whose copyright file is read for
exactly the source files that were linked. Another library built from a
Debian source package by a script of ours (ISA-L, by scripts/isal.sh) is
named by its prefix: the prefix records the source package and its version
(debian-source, debian-version) and keeps the source tree, whose Debian
copyright file's Files: * paragraph is read. The program's own objects (in
the build directory) are quorvane's.

The Debian copyright file of every package, the Debian package's fields and
the SPDX document are all written from the one JSON file made here.

Usage: bill_of_materials.py --map MAP --link-dir DIR --name NAME --version VERSION
           --licence-file LICENSE [--libarchive-prefix PREFIX]
           [--libarchive-patch PATCH]... [--built-prefix PREFIX]... --output BOM.json
"""
import argparse
import json
import os
import pathlib
import re
import subprocess
import sys
from typing import Dict, List, Optional, Set

import dep5
from licence_records import (COMMON_LICENCES, GCC_EXCEPTION, SOURCES, SPDX_IDS,
                             common_licence_text)

ARCHIVE_SECTION = "Archive member included to satisfy reference by file (symbol)"
ARCHIVE_MEMBER = re.compile(r"^(\S+\.a)\(([^()\s]+)\)")
LOADED_OBJECT = re.compile(r"^LOAD (\S+\.o)$", re.M)
# Objects the compiler writes at link time from the program's own code,
# optimised across its files (link-time optimisation), in a scratch folder.
LINK_TIME_OBJECT = re.compile(r"\.(ltrans\d+\.ltrans|debug\.temp)\.o$")


class BomError(Exception):
    pass


def linked_inputs(map_text: str, link_dir: pathlib.Path) -> Dict[pathlib.Path, Set[str]]:
    """Every archive a member was taken from (with those members) and every
    object file loaded, as absolute paths."""
    inputs: Dict[pathlib.Path, Set[str]] = {}

    def absolute(path: str) -> pathlib.Path:
        return pathlib.Path(os.path.normpath(link_dir / path))

    lines = map_text.splitlines()
    if ARCHIVE_SECTION in lines:
        for line in lines[lines.index(ARCHIVE_SECTION) + 1:]:
            if not line or line[0].isspace():
                continue
            match = ARCHIVE_MEMBER.match(line)
            if match is None:
                break  # the next section
            inputs.setdefault(absolute(match.group(1)), set()).add(match.group(2))
    for path in LOADED_OBJECT.findall(map_text):
        inputs.setdefault(absolute(path), set())
    if not inputs:
        raise BomError("the linker map names no input")
    return inputs


def dpkg_owner(path: pathlib.Path) -> str:
    """The binary package that holds `path` (trying the merged-/usr twin)."""
    candidates = [str(path), os.path.realpath(path)]
    for candidate in list(candidates):
        for a, b in (("/usr/lib/", "/lib/"), ("/lib/", "/usr/lib/")):
            if candidate.startswith(a):
                candidates.append(b + candidate[len(a):])
    for candidate in candidates:
        proc = subprocess.run(["dpkg-query", "-S", candidate], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
        for line in proc.stdout.decode().splitlines():
            owner, sep, owned = line.partition(": ")
            if sep and owned == candidate and "," not in owner and not owner.startswith("diversion"):
                return owner
    raise BomError(f"no Debian package holds {path}")


def dpkg_fields(package: str) -> Dict[str, str]:
    proc = subprocess.run(
        ["dpkg-query", "-W", "-f",
         "${binary:Package}\t${Version}\t${source:Package}\t${source:Version}", package],
        stdout=subprocess.PIPE, check=True)
    name, version, source, source_version = proc.stdout.decode().split("\t")
    return {"package": name, "version": version, "source": source,
            "source_version": source_version}


def copyright_file_of(package: str) -> pathlib.Path:
    path = pathlib.Path("/usr/share/doc") / package.split(":")[0] / "copyright"
    if not path.is_file():
        raise BomError(f"{package} has no copyright file at {path}")
    return path


def linked_sources(members: Set[str], source_dir: pathlib.Path) -> List[str]:
    """The source files (relative to the source tree) of a CMake-built
    archive's members, which are named after them ("archive_entry.c.o")."""
    found = []
    for member in sorted(members):
        name = member[:-2] if member.endswith(".o") else member
        matches = sorted(source_dir.rglob(name))
        if not matches:
            raise BomError(f"no source file {name} in {source_dir}")
        preferred = [m for m in matches if m.parent.name == "libarchive"] or matches
        found.append(str(preferred[0].relative_to(source_dir)))
    return found


def statement_from_text(text: str, pattern: str, where: pathlib.Path) -> List[str]:
    match = re.search(pattern, text)
    if match is None:
        raise BomError(f"no copyright statement matching {pattern!r} in {where}")
    statement = re.sub(r"\s+", " ", match.group(1) if match.groups() else match.group(0))
    return [re.sub(r"^Copyright\s+(?:\([Cc]\)\s*)?", "", statement.strip())]


def licence_texts(expression: str, chosen: List[dep5.Paragraph],
                  paragraphs: List[dep5.Paragraph], raw_text: str,
                  where: pathlib.Path) -> Dict[str, str]:
    """The text of every licence the expression names, from the copyright
    file (inline or stand-alone) or as a reference to common-licenses."""
    standalone = {dep5.licence_expression(p).lower(): dep5.licence_text(p)
                  for p in paragraphs if "License" in p and "Files" not in p
                  and dep5.licence_text(p)}
    inline = {dep5.licence_expression(p).lower(): dep5.licence_text(p)
              for p in chosen if dep5.licence_text(p)}
    texts = {}
    for name in dep5.licence_names(expression):
        base, _, exception = name.partition(" with ")
        if exception:
            if "GCC-exception" not in exception:
                raise BomError(f"no text known for the exception in {name!r} ({where})")
            match = re.search(GCC_EXCEPTION, raw_text, re.S)
            if match is None:
                raise BomError(f"no GCC Runtime Library Exception text in {where}")
            texts[name] = common_licence_text(base) + "\n\n" + match.group(0).strip()
        elif name in COMMON_LICENCES:
            texts[name] = common_licence_text(name)
        elif name.lower() in inline:
            texts[name] = inline[name.lower()]
        elif name.lower() in standalone:
            texts[name] = standalone[name.lower()]
        else:
            raise BomError(f"no text for licence {name!r} in {where}")
    return texts


def spdx_licence_id(name: str, original: str, own_ids: Dict[str, str]) -> str:
    """The SPDX identifier of a DEP-5 short name (`original` before it was
    made unique): a listed licence's own, or LicenseRef-<name> (whose text
    the SPDX document then carries)."""
    listed = own_ids.get(original) or SPDX_IDS.get(original.lower())
    return listed or "LicenseRef-" + re.sub(r"[^A-Za-z0-9.-]", "-", name)


def spdx_expression(expression: str, originals: Dict[str, str], own_ids: Dict[str, str]) -> str:
    """A DEP-5 expression in SPDX syntax ("A or B, and C" -> "(A OR B) AND C")."""
    def licence_id(name: str) -> str:
        return spdx_licence_id(name, originals.get(name, name), own_ids)

    groups = []
    for group in expression.split(", and "):
        alternatives = [" AND ".join(licence_id(n) for n in alt.split(" and "))
                        for alt in group.split(" or ")]
        text = " OR ".join(f"({a})" if " AND " in a and len(alternatives) > 1 else a
                           for a in alternatives)
        groups.append(text)
    return " AND ".join(f"({g})" if " OR " in g and len(groups) > 1 else g for g in groups)


def component(source: str, version: str, packages: List[Dict[str, str]], libraries: List[str],
              copyright_path: pathlib.Path, sources: Optional[List[str]]) -> dict:
    record = SOURCES.get(source)
    if record is None:
        raise BomError(f"the program links Debian source package {source!r} "
                       f"({', '.join(libraries)}), which packaging/licence_records.py "
                       f"does not know: add its record")
    raw = copyright_path.read_text(encoding="utf-8")
    paragraphs = dep5.parse(raw) if raw.startswith("Format:") else []
    if dep5.is_machine_readable(paragraphs):
        if sources:
            chosen = []
            for path in sources:
                p = dep5.paragraph_for(path, paragraphs)
                if p is None:
                    raise BomError(f"{copyright_path} has no paragraph for {path}")
                if p not in chosen:
                    chosen.append(p)
        else:
            chosen = [p for p in paragraphs if "*" in dep5.files_patterns(p)]
            if not chosen:
                raise BomError(f"{copyright_path} has no Files: * paragraph")
        expression = dep5.combine([dep5.licence_expression(p) for p in chosen])
        # Each paragraph's statement whole: its lines may continue each other.
        holders: List[str] = []
        for p in chosen:
            statement = p.get("Copyright", "").strip("\n").rstrip()
            if statement and statement not in holders:
                holders.append(statement)
    else:
        if not record.licence or not record.statement:
            raise BomError(f"{copyright_path} is not machine-readable and the record for "
                           f"{source} names no licence or statement")
        chosen, expression = [], record.licence
        holders = statement_from_text(raw, record.statement, copyright_path)
    return {
        "source": source,
        "version": version,
        "upstream": record.upstream,
        "packages": packages,
        "libraries": libraries,
        "copyright": holders,
        "licence": expression,
        "licence_texts": licence_texts(expression, chosen, paragraphs, raw, copyright_path),
        "note": record.note,
    }


def program_entry(name: str, version: str, licence_file: pathlib.Path) -> dict:
    text = licence_file.read_text()
    holder = re.search(r"^Copyright \(c\) (.+)$", text, re.M)
    if holder is None or "BSD 2-Clause" not in text:
        raise BomError(f"{licence_file} is not the BSD 2-Clause licence with a copyright line")
    terms = text[text.index("Redistribution and use"):].strip()
    return {"name": name, "version": version, "copyright": [holder.group(1)],
            "licence": "BSD-2-clause",
            "licence_texts": {"BSD-2-clause": terms}}


def name_licences(entries: List[dict]) -> None:
    """Gives every distinct licence text its own short name across the
    document (a name already used for another text gets the source package
    appended, in the expression as well), then each entry its SPDX licence
    expression and the SPDX identifier of each of its licences."""
    seen: Dict[str, str] = {}
    for entry in entries:
        renamed, originals = {}, {}
        for name, text in entry["licence_texts"].items():
            normal = " ".join(text.split())
            new = name
            if seen.get(name.lower(), normal) != normal:
                new = f"{name}-{entry.get('source', entry.get('name'))}"
            seen.setdefault(new.lower(), normal)
            renamed[new], originals[new] = text, name
            if new != name:
                entry["licence"] = re.sub(rf"(?<![\w.+-]){re.escape(name)}(?![\w.+-])", new,
                                          entry["licence"])
        entry["licence_texts"] = renamed
        record = SOURCES.get(entry.get("source", ""))
        own_ids = dict(record.spdx_ids) if record else {}
        entry["spdx_licence"] = spdx_expression(entry["licence"], originals, own_ids)
        entry["spdx_ids"] = {new: spdx_licence_id(new, old, own_ids)
                             for new, old in originals.items()}


def build(args: argparse.Namespace) -> dict:
    link_dir = pathlib.Path(args.link_dir).resolve()
    inputs = linked_inputs(pathlib.Path(args.map).read_text(), link_dir)
    prefix = pathlib.Path(args.libarchive_prefix).resolve() if args.libarchive_prefix else None
    built = [pathlib.Path(p).resolve() for p in args.built_prefix]

    groups: Dict[str, dict] = {}
    for path, members in sorted(inputs.items()):
        if link_dir in path.parents or LINK_TIME_OBJECT.search(path.name):
            continue  # the program's own objects
        if prefix is not None and prefix in path.parents:
            if not (prefix / "debian-version").is_file():
                raise BomError(f"{prefix} does not say which Debian libarchive it was built "
                               f"from (debian-version and src/debian/copyright, as "
                               f"scripts/libarchive.sh leaves them)")
            entry = groups.setdefault("libarchive", {
                "version": (prefix / "debian-version").read_text().strip(),
                "packages": [], "libraries": [], "members": set(),
                "copyright": prefix / "src" / "debian" / "copyright",
                "source_dir": prefix / "src"})
            entry["members"] |= members
        elif any(b in path.parents for b in built):
            own = next(b for b in built if b in path.parents)
            if not (own / "debian-source").is_file() or not (own / "debian-version").is_file():
                raise BomError(f"{own} does not say which Debian source package it was built "
                               f"from (debian-source and debian-version)")
            source = (own / "debian-source").read_text().strip()
            entry = groups.setdefault(source, {
                "version": (own / "debian-version").read_text().strip(),
                "packages": [], "libraries": [], "members": set(),
                "copyright": own / "src" / "debian" / "copyright", "source_dir": None})
        else:
            fields = dpkg_fields(dpkg_owner(path))
            entry = groups.setdefault(fields["source"], {
                "version": fields["source_version"], "packages": [], "libraries": [],
                "members": set(), "copyright": copyright_file_of(fields["package"]),
                "source_dir": None})
            if entry["version"] != fields["source_version"]:
                raise BomError(f"two versions of {fields['source']} linked")
            package = {"name": fields["package"].split(":")[0], "version": fields["version"]}
            if package not in entry["packages"]:
                entry["packages"].append(package)
        entry["libraries"].append(path.name)

    components = []
    for source, entry in sorted(groups.items()):
        sources = (linked_sources(entry["members"], entry["source_dir"])
                   if entry["source_dir"] is not None else None)
        item = component(source, entry["version"], entry["packages"], sorted(entry["libraries"]),
                         entry["copyright"], sources)
        if source == "libarchive":
            item["patches"] = sorted(pathlib.Path(p).name for p in args.libarchive_patch)
            item["linked_sources"] = sources
        components.append(item)

    program = program_entry(args.name, args.version, pathlib.Path(args.licence_file))
    name_licences([program] + components)
    return {"program": program, "components": components}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--map", required=True)
    parser.add_argument("--link-dir", required=True)
    parser.add_argument("--name", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--licence-file", required=True)
    parser.add_argument("--libarchive-prefix", default="")
    parser.add_argument("--libarchive-patch", action="append", default=[])
    parser.add_argument("--built-prefix", action="append", default=[])
    parser.add_argument("--output", required=True)
    args = parser.parse_args()
    try:
        bom = build(args)
    except (BomError, OSError, subprocess.CalledProcessError, ValueError) as error:
        print(f"bill_of_materials.py: {error}", file=sys.stderr)
        return 1
    output = pathlib.Path(args.output)
    temporary = output.with_name(output.name + ".tmp")
    temporary.write_text(json.dumps(bom, indent=2, sort_keys=True) + "\n")
    temporary.replace(output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
