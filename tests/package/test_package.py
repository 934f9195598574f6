"""`cmake --install` and the Debian package: what goes where, what the
package depends on and declares, that the installed program runs, that the
Python client it installs is found by Debian's python3 and runs `list`, and
that lintian finds nothing but the overrides it is given, each with its
reason."""
import gzip
import os
import pathlib
import re
import shutil
import subprocess
import sys
import unittest

from fixtures import DEFLATED, ZipMember, build_zip
from quorvane_test import key, parse_listing, project_version, scratch_dir

SOURCE_DIR = pathlib.Path(os.environ["QUORVANE_SOURCE_DIR"])
BUILD_DIR = pathlib.Path(os.environ["QUORVANE_BUILD_DIR"])
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
STATIC = os.environ.get("QUORVANE_STATIC", "0") == "1"

# libarchive is linked in statically; what is left is the C library and the
# five codec libraries it was built with, unless the program is linked fully
# static (the default), which leaves nothing.
NEEDED = set() if STATIC else {"libc.so.6", "libz.so.1", "libbz2.so.1.0", "liblzma.so.5",
                               "libzstd.so.1", "libnettle.so.8"}
DEPENDS = set() if STATIC else {"libc6", "zlib1g", "libbz2-1.0", "liblzma5", "libzstd1",
                                "libnettle8"}


DOCUMENTS = ["README.md", "changelog.gz", "copyright", "docs/security.md", "docs/testing.md",
             "quorvane.spdx.json"]
# The Python client, where Debian's python3 finds packaged modules.
CLIENT_DIR = "usr/lib/python3/dist-packages/quorvane"
CLIENT_FILES = ["__init__.py", "__main__.py", "py.typed"]
DEBIAN_PYTHON = pathlib.Path("/usr/bin/python3")


def output(*argv, **kwargs) -> str:
    return subprocess.run(list(argv), stdout=subprocess.PIPE, check=True, **kwargs).stdout.decode()


def built_package(work: pathlib.Path) -> pathlib.Path:
    """A copy of the package that `make package` built (the package/build_deb
    test builds it first)."""
    arch = output("dpkg", "--print-architecture").strip()
    name = f"quorvane_{project_version()}_{arch}.deb"
    shutil.copy2(BUILD_DIR / name, work / name)
    return work / name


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
        for document in ("README.md", "docs/security.md", "docs/testing.md"):
            with self.subTest(document=document):
                self.assertEqual((prefix / "share" / "doc" / "quorvane" / document).read_bytes(),
                                 (SOURCE_DIR / document).read_bytes())
        return binary


class CmakeInstall(InstalledProgram, unittest.TestCase):
    def test_install_into_a_prefix(self):
        work = scratch_dir("install-")
        prefix = work / "prefix"
        subprocess.run([CMAKE, "--install", str(BUILD_DIR), "--prefix", str(prefix)],
                       stdout=subprocess.DEVNULL, check=True)
        self.check_tree(prefix, work)
        installed = sorted(str(p.relative_to(prefix)) for p in prefix.rglob("*") if p.is_file())
        self.assertEqual(installed, ["bin/quorvane"] +
                         [f"share/doc/quorvane/{name}" for name in DOCUMENTS] +
                         ["share/man/man1/quorvane.1.gz"])
        shutil.rmtree(work)


class DebianPackage(InstalledProgram, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = scratch_dir("package-")
        cls.deb = built_package(cls.work)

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
        self.assertRegex(self.field("Maintainer"), r"\A[^<>@,]+ <[^<>@\s,]+@[^<>@\s,]+\.\w+>\Z")
        summary, *body = self.field("Description").splitlines()
        self.assertIn("archives", summary)
        self.assertGreaterEqual(len(body), 3)
        self.assertNotIn(summary.strip(), [line.strip() for line in body])

    def test_depends_on_the_c_library_and_the_codecs_only(self):
        depends = {re.sub(r"\s*\(.*\)", "", d).strip() for d in self.field("Depends").split(",")}
        depends.discard("")  # no Depends field at all
        self.assertEqual(depends, DEPENDS)

    def test_installed_into_a_scratch_root(self):
        root = self.work / "root"
        subprocess.run(["dpkg", "-x", str(self.deb), str(root)], check=True)
        binary = self.check_tree(root / "usr", self.work)
        self.assertEqual(needed_libraries(binary), NEEDED)
        sections = output("readelf", "-S", "-W", str(binary))
        self.assertNotIn(".debug_info", sections)  # stripped
        files = sorted(line.split()[-1] for line in
                       output("dpkg-deb", "--contents", str(self.deb)).splitlines()
                       if not line.startswith("d"))
        self.assertEqual(files, ["./usr/bin/quorvane"] +
                         [f"./{CLIENT_DIR}/{name}" for name in CLIENT_FILES] +
                         [f"./usr/share/doc/quorvane/{name}" for name in DOCUMENTS] +
                         ["./usr/share/lintian/overrides/quorvane",
                          "./usr/share/man/man1/quorvane.1.gz"])
        self.assertNotIn(".comment", sections)  # stripped as dh_strip does

    def test_changelog(self):
        root = self.work / "changelogroot"
        subprocess.run(["dpkg", "-x", str(self.deb), str(root)], check=True)
        changelog = root / "usr/share/doc/quorvane/changelog.gz"
        text = gzip.decompress(changelog.read_bytes()).decode()
        self.assertEqual(text, (SOURCE_DIR / "packaging" / "changelog").read_text())
        plain = self.work / "changelog"
        plain.write_text(text)
        fields = {name: output("dpkg-parsechangelog", "-l", str(plain), "-S", name).strip()
                  for name in ("Source", "Version", "Maintainer")}
        self.assertEqual(fields["Source"], "quorvane")
        self.assertEqual(fields["Version"], project_version())
        self.assertRegex(fields["Maintainer"], r"\A[^<>@,]+ <[^<>@\s,]+@[^<>@\s,]+>\Z")

    def test_maintainer_is_configurable(self):
        cases = [
            # (maintainer, accepted)
            ("Jane Doe <jane@example.org>", True),
            ("quorvane", False),
            ("Jane Doe jane@example.org", False),
            ("<jane@example.org>", False),
        ]
        packaging = SOURCE_DIR / "packaging"
        for n, (maintainer, accepted) in enumerate(cases):
            with self.subTest(maintainer=maintainer):
                out = self.work / f"maintainer-{n}"
                proc = subprocess.run(
                    [sys.executable, str(packaging / "debian_package.py"),
                     "--build-dir", str(BUILD_DIR), "--bom", str(BUILD_DIR / "bill-of-materials.json"),
                     "--changelog", str(packaging / "changelog"), "--maintainer", maintainer,
                     "--description", str(packaging / "description"),
                     "--python-client", str(SOURCE_DIR / "clients" / "python" / "quorvane"),
                     "--overrides", str(packaging / "lintian-overrides"), "--output-dir", str(out)],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.assertEqual(proc.returncode == 0, accepted, proc.stderr.decode())
                if accepted:
                    deb = pathlib.Path(proc.stdout.decode().strip())
                    self.assertEqual(output("dpkg-deb", "--field", str(deb), "Maintainer").strip(),
                                     maintainer)
                else:
                    self.assertIn("Name <address>", proc.stderr.decode())

    def test_the_python_client_must_be_the_client(self):
        """A --python-client directory without the client's files makes no
        package."""
        packaging = SOURCE_DIR / "packaging"
        not_a_client = self.work / "not-a-client"
        not_a_client.mkdir()
        (not_a_client / "__init__.py").write_text("")
        out = self.work / "no-client"
        proc = subprocess.run(
            [sys.executable, str(packaging / "debian_package.py"),
             "--build-dir", str(BUILD_DIR), "--bom", str(BUILD_DIR / "bill-of-materials.json"),
             "--changelog", str(packaging / "changelog"),
             "--maintainer", "Jane Doe <jane@example.org>",
             "--description", str(packaging / "description"), "--python-client", str(not_a_client),
             "--overrides", str(packaging / "lintian-overrides"), "--output-dir", str(out)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(proc.returncode, 1)
        self.assertIn("is not the Python client: it has no __main__.py, py.typed",
                      proc.stderr.decode())
        self.assertEqual(list(out.glob("*.deb")), [])

    def test_the_installed_manual_page_renders(self):
        root = self.work / "manroot"
        subprocess.run(["dpkg", "-x", str(self.deb), str(root)], check=True)
        proc = subprocess.run(["man", "-l", str(root / "usr/share/man/man1/quorvane.1.gz")],
                              env=dict(os.environ, MANWIDTH="80", MANPAGER="cat", PAGER="cat"),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        self.assertIn("EXIT STATUS", re.sub(r".\x08", "", proc.stdout.decode()))


@unittest.skipUnless(DEBIAN_PYTHON.is_file(), "Debian's python3 is not installed")
class InstalledPythonClient(unittest.TestCase):
    """The client as the package installs it: the source tree's files, in a
    directory on Debian python3's own module path, that import from there and
    run `list` and `cat` with the packaged program; python3 is suggested and
    the maintainer scripts byte-compile and clean it."""

    @classmethod
    def setUpClass(cls):
        cls.work = scratch_dir("package-client-")
        cls.deb = built_package(cls.work)
        cls.root = cls.work / "root"
        subprocess.run(["dpkg", "-x", str(cls.deb), str(cls.root)], check=True)
        cls.control = cls.work / "control"
        subprocess.run(["dpkg-deb", "--control", str(cls.deb), str(cls.control)], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def python(self, *args: str) -> subprocess.CompletedProcess:
        """Debian's python3 seeing the unpacked package's module directory
        first, and the unpacked program as the tool, away from the source
        tree."""
        env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
        env.update(PYTHONPATH=str(self.root / CLIENT_DIR.rsplit("/", 1)[0]),
                   PYTHONDONTWRITEBYTECODE="1",
                   QUORVANE_BINARY=str(self.root / "usr" / "bin" / "quorvane"))
        return subprocess.run([str(DEBIAN_PYTHON), *args], cwd=self.work, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)

    def test_the_files_are_the_source_trees(self):
        for name in CLIENT_FILES:
            with self.subTest(name=name):
                self.assertEqual((self.root / CLIENT_DIR / name).read_bytes(),
                                 (SOURCE_DIR / "clients" / "python" / "quorvane" / name).read_bytes())
        self.assertEqual(sorted(p.name for p in (self.root / CLIENT_DIR).iterdir()), CLIENT_FILES)

    def test_debian_python_looks_where_it_is_installed(self):
        proc = self.python("-I", "-c", "import sys; print('\\n'.join(sys.path))")
        self.assertEqual(proc.returncode, 0, proc.stderr.decode())
        self.assertIn("/" + CLIENT_DIR.rsplit("/", 1)[0], proc.stdout.decode().splitlines())

    def test_the_installed_module_imports_and_lists(self):
        proc = self.python("-c", "import quorvane; print(quorvane.__file__, quorvane.__version__)")
        self.assertEqual(proc.returncode, 0, proc.stderr.decode())
        location, version = proc.stdout.decode().split()
        self.assertEqual(pathlib.Path(location), self.root / CLIENT_DIR / "__init__.py")
        self.assertEqual(version, project_version())

        archive = self.work / "client.zip"
        archive.write_bytes(build_zip([ZipMember(b"d/", mode=0o40755),
                                       ZipMember(b"d/tab\there.txt", b"packaged\n", method=DEFLATED)]))
        cases = [
            # (arguments of python3 -m quorvane, status, standard output)
            (["list", str(archive)], 0, b"D 0 d/\nF 9 d/tab\\there.txt\n"),
            (["cat", str(archive), "d/tab\\there.txt"], 0, b"packaged\n"),
            (["cat", str(archive), "d/none"], 8, b""),
        ]
        for args, status, out in cases:
            with self.subTest(args=args[0]):
                proc = self.python("-m", "quorvane", *args)
                self.assertEqual((proc.returncode, proc.stdout), (status, out), proc.stderr.decode())
        self.assertFalse(list(self.root.rglob("__pycache__")))

    def test_python3_is_suggested_not_depended_on(self):
        fields = (self.control / "control").read_text()
        self.assertRegex(fields, r"(?m)^Suggests: python3 \(>= 3\.\d+\)$")
        self.assertNotRegex(fields, r"(?m)^(Pre-)?Depends:.*\bpython3")

    def test_maintainer_scripts_compile_and_clean_the_client(self):
        """postinst and prerm, run with stand-ins for py3compile and py3clean
        that record their arguments: each names the package."""
        stubs = self.work / "stubs"
        stubs.mkdir(exist_ok=True)
        record = self.work / "calls"
        for tool in ("py3compile", "py3clean"):
            (stubs / tool).write_text(f'#!/bin/sh\necho "{tool} $*" >> "{record}"\n')
            (stubs / tool).chmod(0o755)
        env = dict(os.environ, PATH=f"{stubs}{os.pathsep}/usr/bin:/bin")
        for script, argument, call in (("postinst", "configure", "py3compile -p quorvane"),
                                       ("prerm", "remove", "py3clean -p quorvane")):
            with self.subTest(script=script):
                path = self.control / script
                self.assertTrue(os.access(path, os.X_OK))
                record.write_text("")
                proc = subprocess.run([str(path), argument], env=env, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE)
                self.assertEqual((proc.returncode, proc.stderr), (0, b""))
                self.assertEqual(record.read_text(), call + "\n")


class Lintian(unittest.TestCase):
    """lintian reports nothing on the package but the overrides the package
    carries, each of which is used and has a comment giving its reason."""

    @classmethod
    def setUpClass(cls):
        cls.work = scratch_dir("lintian-")
        cls.deb = built_package(cls.work)
        root = cls.work / "root"
        subprocess.run(["dpkg", "-x", str(cls.deb), str(root)], check=True)
        cls.overrides = (root / "usr/share/lintian/overrides/quorvane").read_text()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def lintian(self, *options) -> subprocess.CompletedProcess:
        return subprocess.run(["lintian", *options, str(self.deb)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)

    def test_no_error_or_warning(self):
        proc = self.lintian("--fail-on", "error,warning")
        self.assertEqual((proc.returncode, proc.stdout.decode()), (0, ""))

    def test_every_override_is_used(self):
        # (--show-overrides makes lintian 2.116 exit 2 for overridden errors:
        # its output is what counts here.)
        proc = self.lintian("--show-overrides", "--display-info")
        lines = proc.stdout.decode().splitlines()
        reported = {line[3:] for line in lines if line.startswith("O: ")}
        declared = {line for line in self.overrides.splitlines()
                    if line.strip() and not line.startswith("#")}
        self.assertEqual(reported, declared, proc.stdout.decode())
        others = [line for line in lines if not line.startswith(("O: ", "N: "))]
        self.assertEqual(others, [])

    def test_every_override_has_a_reason(self):
        # A comment of its own, or the one of the overrides right above it.
        commented = False
        for line in self.overrides.splitlines():
            if not line.strip():
                commented = False
            elif line.startswith("# ") and len(line) > 10:
                commented = True
            else:
                with self.subTest(override=line):
                    self.assertTrue(commented, "no comment gives its reason")


if __name__ == "__main__":
    unittest.main()
