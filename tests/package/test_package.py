"""`cmake --install` and the Debian package: what goes where, what the
package depends on, and that the installed program runs."""
import gzip
import os
import pathlib
import re
import shutil
import subprocess
import unittest

from fixtures import DEFLATED, ZipMember, build_zip
from quorvane_test import key, parse_listing, scratch_dir

SOURCE_DIR = pathlib.Path(os.environ["QUORVANE_SOURCE_DIR"])
BUILD_DIR = pathlib.Path(os.environ["QUORVANE_BUILD_DIR"])
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
CPACK = os.environ.get("CPACK_COMMAND", "cpack")
SYSTEM_LIBARCHIVE = os.environ.get("QUORVANE_SYSTEM_LIBARCHIVE", "0") == "1"
STATIC = os.environ.get("QUORVANE_STATIC", "0") == "1"

# libarchive is linked in statically; what is left is the C library and the
# five codec libraries it was built with, unless the program is linked fully
# static (the default), which leaves nothing.
NEEDED = set() if STATIC else {"libc.so.6", "libz.so.1", "libbz2.so.1.0", "liblzma.so.5",
                               "libzstd.so.1", "libnettle.so.8"}
DEPENDS = set() if STATIC else {"libc6", "zlib1g", "libbz2-1.0", "liblzma5", "libzstd1",
                                "libnettle8"}


def project_version() -> str:
    cmake = (SOURCE_DIR / "CMakeLists.txt").read_text()
    return re.search(r"project\(quorvane VERSION (\S+)", cmake).group(1)


def output(*argv) -> str:
    return subprocess.run(list(argv), stdout=subprocess.PIPE, check=True).stdout.decode()


def needed_libraries(binary: pathlib.Path) -> set:
    return set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]",
                          output("readelf", "-d", str(binary))))


class InstalledProgram:
    """Checks shared by the two ways of installing: the program answers and
    reads an archive, the manual page and README are the project's own."""

    def check_tree(self, prefix: pathlib.Path, workdir: pathlib.Path):
        binary = prefix / "bin" / "quorvane"
        self.assertTrue(os.access(binary, os.X_OK), binary)
        version = subprocess.run([str(binary), "version"], stdout=subprocess.PIPE, check=True)
        self.assertRegex(version.stdout.decode(),
                         rf"\Aquorvane {re.escape(project_version())} libarchive \S+ "
                         r"sandbox=seccomp\n\Z")

        archive = workdir / "check.zip"
        archive.write_bytes(build_zip([ZipMember(b"a/b.txt", b"installed\n", method=DEFLATED)]))
        listing = subprocess.run([str(binary), "list", str(archive)], stdout=subprocess.PIPE,
                                 check=True).stdout
        self.assertEqual([(e.type, e.size, e.name) for e in parse_listing(listing)],
                         [("F", 10, b"a/b.txt")])
        data = subprocess.run([str(binary), "cat", str(archive), key(b"a/b.txt")],
                              stdout=subprocess.PIPE, check=True).stdout
        self.assertEqual(data, b"installed\n")

        page = prefix / "share" / "man" / "man1" / "quorvane.1.gz"
        self.assertEqual(gzip.decompress(page.read_bytes()),
                         (SOURCE_DIR / "man" / "quorvane.1").read_bytes())
        self.assertEqual((prefix / "share" / "doc" / "quorvane" / "README.md").read_bytes(),
                         (SOURCE_DIR / "README.md").read_bytes())
        return binary


class CmakeInstall(InstalledProgram, unittest.TestCase):
    def test_install_into_a_prefix(self):
        work = scratch_dir("install-")
        prefix = work / "prefix"
        subprocess.run([CMAKE, "--install", str(BUILD_DIR), "--prefix", str(prefix)],
                       stdout=subprocess.DEVNULL, check=True)
        self.check_tree(prefix, work)
        installed = sorted(str(p.relative_to(prefix)) for p in prefix.rglob("*") if p.is_file())
        self.assertEqual(installed, ["bin/quorvane", "share/doc/quorvane/README.md",
                                     "share/man/man1/quorvane.1.gz"])
        shutil.rmtree(work)


class DebianPackage(InstalledProgram, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = scratch_dir("package-")
        subprocess.run([CPACK, "--config", str(BUILD_DIR / "CPackConfig.cmake"), "-G", "DEB",
                        "-B", str(cls.work)], stdout=subprocess.DEVNULL, check=True)
        arch = output("dpkg", "--print-architecture").strip()
        cls.deb = cls.work / f"quorvane_{project_version()}_{arch}.deb"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def field(self, name: str) -> str:
        return output("dpkg-deb", "--field", str(self.deb), name).strip()

    def test_file_name(self):
        self.assertTrue(self.deb.is_file(), sorted(p.name for p in self.work.iterdir()))

    def test_control_fields(self):
        cases = [
            ("Package", "quorvane"),
            ("Version", project_version()),
            ("Section", "utils"),
            ("Priority", "optional"),
            ("Architecture", output("dpkg", "--print-architecture").strip()),
        ]
        for name, value in cases:
            with self.subTest(field=name):
                self.assertEqual(self.field(name), value)
        self.assertNotEqual(self.field("Maintainer"), "")
        summary, *body = self.field("Description").splitlines()
        self.assertIn("archives", summary)
        self.assertGreaterEqual(len(body), 3)
        self.assertNotIn(summary.strip(), [line.strip() for line in body])

    def test_depends_on_the_c_library_and_the_codecs_only(self):
        depends = {re.sub(r"\s*\(.*\)", "", d).strip() for d in self.field("Depends").split(",")}
        depends.discard("")  # no Depends field at all
        expected = DEPENDS | ({"libarchive13"} if SYSTEM_LIBARCHIVE else set())
        self.assertEqual(depends, expected)

    def test_installed_into_a_scratch_root(self):
        root = self.work / "root"
        subprocess.run(["dpkg", "-x", str(self.deb), str(root)], check=True)
        binary = self.check_tree(root / "usr", self.work)
        if not SYSTEM_LIBARCHIVE:
            self.assertEqual(needed_libraries(binary), NEEDED)
        sections = output("readelf", "-S", "-W", str(binary))
        self.assertNotIn(".debug_info", sections)  # stripped
        files = sorted(line.split()[-1] for line in
                       output("dpkg-deb", "--contents", str(self.deb)).splitlines()
                       if not line.startswith("d"))
        self.assertEqual(files, ["./usr/bin/quorvane", "./usr/share/doc/quorvane/README.md",
                                 "./usr/share/man/man1/quorvane.1.gz"])

    def test_the_installed_manual_page_renders(self):
        root = self.work / "manroot"
        subprocess.run(["dpkg", "-x", str(self.deb), str(root)], check=True)
        proc = subprocess.run(["man", "-l", str(root / "usr/share/man/man1/quorvane.1.gz")],
                              env=dict(os.environ, MANWIDTH="80", MANPAGER="cat", PAGER="cat"),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        self.assertIn("EXIT STATUS", re.sub(r".\x08", "", proc.stdout.decode()))


if __name__ == "__main__":
    unittest.main()
