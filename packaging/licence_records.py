"""What the bill of materials needs to know about licences beyond what the
linked packages' own copyright files say.

Most of Debian's copyright files are machine-readable: the licence and the
copyright holders of a linked library are read from them. The C library's
and GCC's are free text; for those, the record below names their licence
and the patterns that find the copyright statement (and the GCC runtime
exception) in that text. A library whose source package has no record here
stops the build, so that a new component is never shipped unaccounted for.
"""
import textwrap
from typing import Dict, NamedTuple, Tuple


class SourceRecord(NamedTuple):
    upstream: str            # the component's own name
    licence: str = ""        # DEP-5 licence, for free-text copyright files
    statement: str = ""      # regex of the copyright statement, for free-text files
    note: str = ""           # what the copyright file's paragraph adds
    spdx_ids: Tuple[Tuple[str, str], ...] = ()  # this package's own names -> SPDX ids


# Debian source package -> record. The package's Files: * paragraph (or, for
# libarchive, the paragraphs of the source files that were linked) gives the
# licence and holders where the copyright file is machine-readable.
SOURCES: Dict[str, SourceRecord] = {
    "libarchive": SourceRecord(
        "libarchive",
        note="Built from Debian's source package by scripts/libarchive.sh, with the patches "
             "named below; only the readers of ZIP, RAR and RAR5 archives and what they "
             "use are linked."),
    "zlib": SourceRecord("zlib"),
    "libisal": SourceRecord(
        "Intel ISA-L (libisal)",
        note="Built from Debian's source package by scripts/isal.sh; the ZIP reader's "
             "raw deflate decoder and the CRC-32 of ZIP, RAR and RAR5 data are linked."),
    "bzip2": SourceRecord("bzip2 (libbz2)", spdx_ids=(("BSD-variant", "bzip2-1.0.6"),)),
    "xz-utils": SourceRecord("XZ Utils (liblzma)"),
    "libzstd": SourceRecord("Zstandard (libzstd)"),
    "nettle": SourceRecord(
        "GNU Nettle",
        note="Some of Nettle's files are under more permissive licences that "
             "Debian's copyright file for nettle lists."),
    "glibc": SourceRecord(
        "GNU C Library",
        licence="LGPL-2.1+",
        statement=r"Copyright \(C\) \d{4}-\d{4} Free Software Foundation, Inc\.",
        note="Code incorporated from 4.4 BSD and other sources is under permissive licences "
             "that Debian's copyright file for glibc lists."),
    "gcc-12": SourceRecord(
        "GCC runtime libraries",
        licence="GPL-3+ with GCC-exception-3.1 exception",
        statement=r"GCC is (Copyright \(C\) [\d,\s]+Free Software Foundation, Inc\.)"),
}

# Licences whose full text Debian ships in /usr/share/common-licenses: the
# copyright file refers to it instead of repeating it. Name -> (file, title).
COMMON_LICENCES: Dict[str, Tuple[str, str]] = {
    "GPL-2": ("GPL-2", "the GNU General Public License, version 2"),
    "GPL-2+": ("GPL-2", "the GNU General Public License, version 2 or any later version"),
    "GPL-3": ("GPL-3", "the GNU General Public License, version 3"),
    "GPL-3+": ("GPL-3", "the GNU General Public License, version 3 or any later version"),
    "LGPL-2.1": ("LGPL-2.1", "the GNU Lesser General Public License, version 2.1"),
    "LGPL-2.1+": ("LGPL-2.1", "the GNU Lesser General Public License, version 2.1 or any "
                              "later version"),
    "LGPL-3": ("LGPL-3", "the GNU Lesser General Public License, version 3"),
    "LGPL-3+": ("LGPL-3", "the GNU Lesser General Public License, version 3 or any later "
                          "version"),
    "Apache-2.0": ("Apache-2.0", "the Apache License, version 2.0"),
    "CC0-1.0": ("CC0-1.0", "the Creative Commons CC0 1.0 Universal public domain dedication"),
}

# The GCC Runtime Library Exception, as GCC's copyright file gives it.
GCC_EXCEPTION = (r"GCC RUNTIME LIBRARY EXCEPTION\s.*?"
                 r"copyleft\s+requirements\s+of\s+the\s+license\s+of\s+GCC\.")

# DEP-5 short names (lower case) -> SPDX licence identifiers; the others are
# written as LicenseRef-<name> with their text in the SPDX document.
SPDX_IDS: Dict[str, str] = {
    "bsd-2-clause": "BSD-2-Clause", "bsd-3-clause": "BSD-3-Clause",
    "zlib": "Zlib", "expat": "MIT", "apache-2.0": "Apache-2.0", "cc0-1.0": "CC0-1.0",
    "openssl+ssleay": "OpenSSL",
    "gpl-2": "GPL-2.0-only", "gpl-2+": "GPL-2.0-or-later",
    "gpl-3": "GPL-3.0-only", "gpl-3+": "GPL-3.0-or-later",
    "lgpl-2.1": "LGPL-2.1-only", "lgpl-2.1+": "LGPL-2.1-or-later",
    "lgpl-3": "LGPL-3.0-only", "lgpl-3+": "LGPL-3.0-or-later",
    "gpl-3+ with gcc-exception-3.1 exception": "GPL-3.0-or-later WITH GCC-exception-3.1",
}


def common_licence_text(name: str) -> str:
    """The text of a License paragraph for a licence in COMMON_LICENCES."""
    file, title = COMMON_LICENCES[name]
    return (textwrap.fill(f"Licensed under {title}.", 72) + "\n\n"
            "On Debian systems, the complete text of that licence is in\n"
            f"/usr/share/common-licenses/{file}.")
