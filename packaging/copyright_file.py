"""Writes the Debian package's copyright file, in the machine-readable
format, from the bill of materials: quorvane's own files, then one paragraph
for each Debian source package compiled into the program, then the text of
every licence named.

Usage: copyright_file.py --bom BOM.json --output copyright
"""
import argparse
import json
import pathlib
import sys
import textwrap
from typing import List

import dep5

PROGRAM_PATH = "/usr/bin/quorvane"


WIDTH = 72


def wrapped(text: str) -> str:
    """Text whose paragraphs (separated by empty lines) are filled to WIDTH."""
    return "\n\n".join(textwrap.fill(" ".join(block.split()), WIDTH)
                       for block in text.split("\n\n"))


def wrapped_lines(lines: List[str]) -> str:
    """Lines each filled to WIDTH, a long one continued on indented lines."""
    return "\n".join(textwrap.fill(line, WIDTH, subsequent_indent="  ")
                     if len(line) > WIDTH else line for line in lines)


def component_files(component: dict) -> str:
    return f"linked/{component['source']}/*"


def header_comment(bom: dict) -> str:
    components = bom["components"]
    lesser = [c for c in components if "LGPL" in c["licence"]]
    text = (f"{PROGRAM_PATH} is linked statically. Besides quorvane's own code it "
            "holds the parts of the Debian source packages below that the linker took "
            "in; their paragraphs are those whose Files begin with linked/ and the source "
            "package's name. The same packages and versions are in this package's "
            "Built-Using and Static-Built-Using fields and in quorvane.spdx.json beside "
            "this file.")
    if lesser:
        names = " and ".join(f"{c['upstream']} ({c['licence']})" for c in lesser)
        text += (f"\n\n{names} let you relink the program with a modified version of "
                 "them. The means are quorvane's complete source code (under the BSD "
                 "2-Clause licence) and its build: install the modified library's "
                 "development files in place of Debian's, or name its static archive in "
                 "the build's CMake cache, then run `make package`, which compiles and "
                 "links the program anew and makes this package again, this file and its "
                 "fields included. The Debian source packages named here can be had from "
                 "Debian's archive with `apt-get source NAME=VERSION`.")
    return wrapped(text)


def component_comment(component: dict) -> str:
    packages = ", ".join(f"{p['name']} {p['version']}" for p in component["packages"])
    origin = f" (from {packages})" if packages else ""
    text = (f"{component['upstream']}: Debian source package {component['source']}, "
            f"version {component['version']}, linked from "
            f"{', '.join(component['libraries'])}{origin}.")
    if component.get("note"):
        text += " " + component["note"]
    if component.get("patches"):
        text += " Patches: " + ", ".join(component["patches"]) + "."
    return wrapped(text)


def paragraphs(bom: dict) -> List[dep5.Paragraph]:
    program = bom["program"]
    out: List[dep5.Paragraph] = [
        {"Format": dep5.FORMAT_URI, "Upstream-Name": program["name"],
         "Comment": header_comment(bom)},
        {"Files": "*", "Copyright": "\n".join(program["copyright"]),
         "License": program["licence"]},
    ]
    for component in bom["components"]:
        out.append({"Files": component_files(component),
                    "Copyright": wrapped_lines("\n".join(component["copyright"]).split("\n")),
                    "License": component["licence"],
                    "Comment": component_comment(component)})
    texts = {}
    for entry in [program] + bom["components"]:
        for name, text in entry["licence_texts"].items():
            texts.setdefault(name, text)
    for name, text in texts.items():
        out.append({"License": name + "\n" + text})
    return out


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bom", required=True)
    parser.add_argument("--output", required=True)
    args = parser.parse_args()
    bom = json.loads(pathlib.Path(args.bom).read_text())
    pathlib.Path(args.output).write_text(dep5.format_paragraphs(paragraphs(bom)),
                                         encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
