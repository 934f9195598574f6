"""Reading and writing Debian's machine-readable copyright format (DEP-5):
paragraphs of fields, field values with continuation lines, Files patterns
and licence expressions."""
import fnmatch
import re
from typing import Dict, List, Optional

FORMAT_URI = "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"

Paragraph = Dict[str, str]  # field name -> value; continuation lines after "\n"


def parse(text: str) -> List[Paragraph]:
    """The paragraphs of a copyright file; a value keeps its continuation
    lines, each without its first character (the space that marks it), and
    a lone "." stands for an empty line."""
    paragraphs: List[Paragraph] = []
    current: Paragraph = {}
    field: Optional[str] = None
    for line in text.splitlines():
        if not line.strip():
            if current:
                paragraphs.append(current)
            current, field = {}, None
        elif line[0] in " \t":
            if field is None:
                raise ValueError(f"continuation line outside a field: {line!r}")
            body = line[1:].rstrip()  # without the one space (or tab) that marks it
            current[field] += "\n" + ("" if body.strip() == "." else body)
        else:
            name, sep, value = line.partition(":")
            if not sep:
                raise ValueError(f"not a field: {line!r}")
            field = name.strip()
            current[field] = value.strip()
    if current:
        paragraphs.append(current)
    return paragraphs


def is_machine_readable(paragraphs: List[Paragraph]) -> bool:
    return bool(paragraphs) and "copyright-format" in paragraphs[0].get("Format", "")


def format_value(value: str) -> str:
    """A value as it is written after "Field:": continuation lines indented,
    empty ones as "."."""
    first, *rest = value.split("\n")
    out = [(" " + first) if first else ""]
    out += [" " + (line if line.strip() else ".") for line in rest]
    return "\n".join(out)


def format_paragraphs(paragraphs: List[Paragraph]) -> str:
    blocks = ["\n".join(f"{name}:{format_value(value)}" for name, value in p.items())
              for p in paragraphs]
    return "\n\n".join(blocks) + "\n"


def files_patterns(paragraph: Paragraph) -> List[str]:
    return paragraph.get("Files", "").split()


def paragraph_for(path: str, paragraphs: List[Paragraph]) -> Optional[Paragraph]:
    """The Files paragraph that governs `path`: the last one that matches."""
    found = None
    for p in paragraphs:
        if any(fnmatch.fnmatchcase(path, pattern) for pattern in files_patterns(p)):
            found = p
    return found


def licence_expression(paragraph: Paragraph) -> str:
    """The first line of a License field: the licence short names."""
    return paragraph["License"].split("\n", 1)[0].strip()


def licence_text(paragraph: Paragraph) -> str:
    """The lines after the first of a License field (empty if none)."""
    parts = paragraph["License"].split("\n", 1)
    return parts[1] if len(parts) > 1 else ""


# A licence short name, possibly with an exception ("GPL-3+ with X exception").
_ATOM = re.compile(r"\S+(?: with \S+ exception)?")


def licence_names(expression: str) -> List[str]:
    """The short names of an expression such as "A or B, and C with X exception"."""
    words = re.sub(r"[,()]", " ", expression)
    words = re.sub(r"\s+(?:and|or)\s+", "  ", f" {words} ")
    return [m.group(0) for m in _ATOM.finditer(words)]


def combine(expressions: List[str]) -> str:
    """One expression for parts that are all needed: "A and B" when no part
    offers a choice, "A or B, and C" (a comma binds loosest) when one does."""
    groups: List[str] = []
    for expression in expressions:
        parts = [expression] if " or " in expression else expression.split(" and ")
        for part in parts:
            if part.strip() and part.strip() not in groups:
                groups.append(part.strip())
    joiner = ", and " if any(" or " in g for g in groups) else " and "
    return joiner.join(groups)
