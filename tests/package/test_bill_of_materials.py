"""What the Debian package says the program is made of: Built-Using and
Static-Built-Using name every library the link command gave the linker (and
the C library and GCC's runtime of a static link) by Debian source package
and version; the copyright file (DEP-5) has a paragraph, licence and
copyright for each, and the texts of all licences named; the SPDX 2.3
document lists the same packages and versions, well formed."""
import email.parser
import email.policy
import json
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import unittest
import urllib.parse

from quorvane_test import project_version, scratch_dir

SOURCE_DIR = pathlib.Path(os.environ["QUORVANE_SOURCE_DIR"])
BUILD_DIR = pathlib.Path(os.environ["QUORVANE_BUILD_DIR"])
STATIC = os.environ.get("QUORVANE_STATIC", "0") == "1"
DEP5_FORMAT = "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
DOC = pathlib.Path("usr/share/doc/quorvane")


def output(*argv) -> str:
    return subprocess.run(list(argv), stdout=subprocess.PIPE, check=True).stdout.decode()


def source_package_of(library: pathlib.Path) -> tuple:
    """(Debian source package, version) a static library comes from."""
    # A prefix of scripts/libarchive.sh or scripts/isal.sh: libarchive's says
    # only its version, the others their source package too.
    version_file = library.parent.parent / "debian-version"
    if version_file.is_file():
        source_file = library.parent.parent / "debian-source"
        source = source_file.read_text().strip() if source_file.is_file() else "libarchive"
        return (source, version_file.read_text().strip())
    owner = output("dpkg-query", "-S", os.path.realpath(library)).split(": ")[0]
    source = output("dpkg-query", "-W", "-f", "${source:Package} ${source:Version}", owner)
    return tuple(source.split())


def linked_static_libraries() -> set:
    """The static libraries of the program's link command, and, for a static
    link, the C library and libgcc that the compiler driver adds."""
    command = shlex.split((BUILD_DIR / "CMakeFiles/quorvane.dir/link.txt").read_text())
    libraries = {pathlib.Path(word) for word in command
                 if word.endswith(".a") and os.path.isabs(word)}
    if "-static-pie" in command or "-static" in command:
        for query in ("-print-file-name=libc.a", "-print-libgcc-file-name"):
            libraries.add(pathlib.Path(os.path.normpath(output(command[0], query).strip())))
    return libraries


def relation(field: str) -> dict:
    entries = [e.strip() for e in field.split(",") if e.strip()]
    parsed = [re.fullmatch(r"(\S+) \(= (\S+)\)", e) for e in entries]
    if None in parsed:
        raise AssertionError(f"not a list of 'source (= version)': {field!r}")
    return {m.group(1): m.group(2) for m in parsed}


def dep5_paragraphs(text: str) -> list:
    parser = email.parser.Parser(policy=email.policy.compat32)
    return [parser.parsestr(block.strip() + "\n", headersonly=True)
            for block in re.split(r"\n[ \t]*\n", text) if block.strip()]


def licence_names(expression: str) -> set:
    words = re.split(r",|\s+(?:and|or)\s+", expression)
    return {w.strip() for w in words if w.strip()}


class BillOfMaterials(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = scratch_dir("bom-")
        arch = output("dpkg", "--print-architecture").strip()
        cls.deb = BUILD_DIR / f"quorvane_{project_version()}_{arch}.deb"
        subprocess.run(["dpkg", "-x", str(cls.deb), str(cls.work)], check=True)
        cls.built_using = relation(output("dpkg-deb", "--field", str(cls.deb), "Built-Using"))
        cls.copyright = (cls.work / DOC / "copyright").read_text(encoding="utf-8")
        cls.spdx = json.loads((cls.work / DOC / "quorvane.spdx.json").read_text(encoding="utf-8"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    # ---- Debian fields ----------------------------------------------------------------
    def test_built_using_names_every_linked_library_at_its_version(self):
        expected = dict(source_package_of(lib) for lib in linked_static_libraries())
        self.assertTrue(expected)
        for source, version in expected.items():
            with self.subTest(source=source):
                self.assertEqual(self.built_using.get(source), version)
        if STATIC:
            self.assertEqual(self.built_using, expected)

    def test_static_built_using_is_built_using(self):
        field = output("dpkg-deb", "--field", str(self.deb), "Static-Built-Using")
        self.assertEqual(relation(field), self.built_using)

    # ---- copyright file -----------------------------------------------------------------
    def test_copyright_is_machine_readable(self):
        header, *paragraphs = dep5_paragraphs(self.copyright)
        self.assertEqual(header["Format"], DEP5_FORMAT)
        self.assertEqual(header["Upstream-Name"], "quorvane")
        files = [p for p in paragraphs if p["Files"] is not None]
        self.assertEqual(files[0]["Files"], "*")
        self.assertIn("The quorvane authors", files[0]["Copyright"])
        self.assertEqual(files[0]["License"], "BSD-2-clause")
        for paragraph in files:
            with self.subTest(files=paragraph["Files"]):
                self.assertTrue(paragraph["Copyright"].strip())
                self.assertTrue(paragraph["License"].strip())

        standalone = [p for p in paragraphs if p["Files"] is None]
        names = [p["License"].split("\n")[0].strip() for p in standalone]
        self.assertEqual(len(names), len(set(n.lower() for n in names)), names)
        for paragraph in standalone:
            with self.subTest(licence=paragraph["License"].split("\n")[0]):
                self.assertGreater(len(paragraph["License"].split("\n")), 1, "no text")
        used = set().union(*(licence_names(p["License"].split("\n")[0]) for p in files))
        self.assertEqual(used, set(names))

    def test_copyright_has_a_paragraph_for_each_linked_source_package(self):
        paragraphs = {p["Files"]: p for p in dep5_paragraphs(self.copyright) if p["Files"]}
        linked = {f.split("/")[1] for f in paragraphs if f.startswith("linked/")}
        self.assertEqual(linked, set(self.built_using))
        for source, version in self.built_using.items():
            with self.subTest(source=source):
                comment = " ".join(paragraphs[f"linked/{source}/*"]["Comment"].split())
                self.assertIn(f"Debian source package {source}, version {version}", comment)

    def test_copyright_carries_the_project_licence(self):
        licence = (SOURCE_DIR / "LICENSE").read_text()
        holder = re.search(r"^Copyright \(c\) (.+)$", licence, re.M).group(1)
        own = dep5_paragraphs(self.copyright)[1]
        self.assertEqual((own["Files"], own["Copyright"].strip()), ("*", holder))
        terms = " ".join(licence[licence.index("Redistribution"):].split())
        flat = " ".join(line.strip() for line in self.copyright.splitlines() if line.strip() != ".")
        self.assertIn(terms, " ".join(flat.split()))

    def test_copyright_says_how_to_relink_the_lgpl_parts(self):
        header = dep5_paragraphs(self.copyright)[0]
        comment = " ".join(header["Comment"].split())
        lesser = [p["Files"].split("/")[1] for p in dep5_paragraphs(self.copyright)
                  if (p["Files"] or "").startswith("linked/") and "LGPL" in p["License"]]
        if STATIC:
            self.assertEqual(sorted(lesser), ["glibc", "nettle"])
        if lesser:
            self.assertIn("relink", comment)
            self.assertIn("make package", comment)
            self.assertIn("complete source", comment)

    # ---- SPDX document ----------------------------------------------------------------
    def test_spdx_document_fields(self):
        doc = self.spdx
        self.assertEqual(doc["spdxVersion"], "SPDX-2.3")
        self.assertEqual(doc["dataLicense"], "CC0-1.0")
        self.assertEqual(doc["SPDXID"], "SPDXRef-DOCUMENT")
        self.assertTrue(doc["name"])
        namespace = urllib.parse.urlsplit(doc["documentNamespace"])
        self.assertTrue(namespace.scheme and namespace.netloc and not namespace.fragment)
        self.assertRegex(doc["creationInfo"]["created"], r"\A\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\Z")
        self.assertTrue(doc["creationInfo"]["creators"])
        for creator in doc["creationInfo"]["creators"]:
            self.assertRegex(creator, r"\A(Tool|Organization|Person): \S")

    def test_spdx_packages(self):
        ids = [p["SPDXID"] for p in self.spdx["packages"]]
        self.assertEqual(len(ids), len(set(ids)))
        defined_refs = {e["licenseId"] for e in self.spdx.get("hasExtractedLicensingInfos", [])}
        for package in self.spdx["packages"]:
            with self.subTest(package=package["name"]):
                self.assertRegex(package["SPDXID"], r"\ASPDXRef-[A-Za-z0-9.-]+\Z")
                for field in ("name", "versionInfo", "downloadLocation", "licenseConcluded",
                              "licenseDeclared", "copyrightText"):
                    self.assertTrue(package.get(field), field)
                self.assertIs(package["filesAnalyzed"], False)
                refs = set(re.findall(r"LicenseRef-[A-Za-z0-9.-]+", package["licenseDeclared"]))
                self.assertLessEqual(refs, defined_refs)
        for info in self.spdx.get("hasExtractedLicensingInfos", []):
            self.assertTrue(info["extractedText"].strip())

    def test_spdx_lists_what_built_using_names(self):
        root, = self.spdx["documentDescribes"]
        packages = {p["SPDXID"]: p for p in self.spdx["packages"]}
        self.assertEqual((packages[root]["name"], packages[root]["versionInfo"]),
                         ("quorvane", project_version()))
        components = {p["name"]: p for i, p in packages.items() if i != root}
        self.assertEqual({n: p["versionInfo"] for n, p in components.items()}, self.built_using)
        for name, package in components.items():
            with self.subTest(package=name):
                purls = [r["referenceLocator"] for r in package["externalRefs"]
                         if r["referenceType"] == "purl"]
                self.assertEqual(len(purls), 1)
                purl = urllib.parse.urlsplit(purls[0])
                self.assertEqual(purl.scheme, "pkg")
                path, _, version = purl.path.partition("@")
                self.assertEqual(path, f"deb/debian/{name}")
                self.assertEqual(urllib.parse.unquote(version), self.built_using[name])
                self.assertEqual(purl.query, "arch=source")

    def test_spdx_relationships(self):
        root, = self.spdx["documentDescribes"]
        ids = {p["SPDXID"] for p in self.spdx["packages"]} | {"SPDXRef-DOCUMENT"}
        relations = {(r["spdxElementId"], r["relationshipType"], r["relatedSpdxElement"])
                     for r in self.spdx["relationships"]}
        for a, _, b in relations:
            self.assertIn(a, ids)
            self.assertIn(b, ids)
        self.assertIn(("SPDXRef-DOCUMENT", "DESCRIBES", root), relations)
        linked = {b for a, kind, b in relations if a == root and kind == "STATIC_LINK"}
        self.assertEqual(linked, ids - {root, "SPDXRef-DOCUMENT"})


if __name__ == "__main__":
    unittest.main()
