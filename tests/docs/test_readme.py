"""The README, read as a new user would: its sessions print what it shows,
its Python examples and its quick-start listing run, its commands and paths
exist (and those of docs/), its links lead somewhere and its status table is
the program's."""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import unittest

from doc_sessions import (SOURCE_DIR,
                          run_session, sessions, workspace)
from quorvane_test import BIN, scratch_dir

README = SOURCE_DIR / "README.md"
# The long parts the README links to: the security model and the tests.
DOCUMENTS = [README, SOURCE_DIR / "docs" / "security.md", SOURCE_DIR / "docs" / "testing.md"]


def fenced_blocks(language: str) -> list:
    text = README.read_text()
    return [block.splitlines() for block in
            re.findall(rf"^```{language}\n(.*?)^```$", text, re.S | re.M)]


def python_example(call: str) -> str:
    """The one Python example of the README that calls `call`."""
    found = ["\n".join(block) for block in fenced_blocks("python")
             if any(f"quorvane.{call}(" in line for line in block)]
    if len(found) != 1:
        raise AssertionError(f"{len(found)} Python examples call {call}, not one")
    return found[0]


def indented_commands(document: pathlib.Path = README) -> list:
    """The commands of the indented (plain) code blocks."""
    return [line[4:] for line in document.read_text().splitlines()
            if line.startswith("    ") and not line.startswith("     ")]


def without_code(text: str) -> str:
    """The text without its fenced blocks and code spans, where a `#` line or
    a bracket is no heading and no link."""
    text = re.sub(r"^```.*?^```$", "", text, flags=re.S | re.M)
    return re.sub(r"`[^`\n]*`", "", text)


def anchors(document: pathlib.Path) -> set:
    """The fragments that lead to the document's headings, as GitHub makes
    them: lower case, punctuation dropped, spaces as hyphens, a repeated
    heading numbered."""
    made: set = set()
    for title in re.findall(r"^#{1,6} +(.+?) *#* *$", without_code(document.read_text()), re.M):
        slug = re.sub(r"[^\w\- ]", "", title.lower()).replace(" ", "-")
        anchor, n = slug, 0
        while anchor in made:
            n += 1
            anchor = f"{slug}-{n}"
        made.add(anchor)
    return made


def markdown_files() -> list:
    """Every Markdown file of the source tree, outside build directories
    (never walked into: other tests make and remove folders there)."""
    found = []
    for folder, subfolders, files in os.walk(SOURCE_DIR):
        subfolders[:] = [d for d in subfolders if not d.startswith(("build", ".git", "node_modules"))]
        found.extend(pathlib.Path(folder) / name for name in files if name.endswith(".md"))
    return sorted(found)


class Sessions(unittest.TestCase):
    def test_console_sessions_print_what_the_readme_shows(self):
        space = workspace("readme-")
        shown = [s for block in fenced_blocks("console") for s in sessions(block)]
        self.assertGreaterEqual(len(shown), 8)
        for session in shown:
            with self.subTest(command=session.command):
                proc = run_session(space, session)
                self.assertEqual((proc.returncode, proc.stdout.decode()), (0, session.output))

    def run_python_example(self, call: str):
        space = workspace(f"readme-python-{call}-")
        env = dict(space.env, PYTHONPATH=str(SOURCE_DIR / "clients" / "python"))
        proc = subprocess.run([sys.executable, "-c", python_example(call)], cwd=space.directory,
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        return space, proc.stdout.decode()

    def test_python_dump_example_runs(self):
        space, output = self.run_python_example("dump_entries")
        self.assertEqual(output.splitlines()[:2], ["D 0 b'docs/'", "F 31 b'docs/hello.txt'"])
        self.assertEqual((space.directory / "entry-1.out").read_bytes(),
                         b"Hello from inside the archive.\n")

    def test_python_stat_example_runs(self):
        space, output = self.run_python_example("stat_entries")
        example = python_example("stat_entries")
        self.assertNotIn("read_entry(", example)
        self.assertNotIn("dump_entries(", example)
        self.assertEqual(output.splitlines(),
                         ["D store ratio 1.0 docs/", "F deflate ratio 0.9 docs/hello.txt",
                          "F store ratio 1.0 notes\\twith a tab.txt", "F bzip2 ratio 22.7 data.bin"])

    def test_python_list_and_read_example_runs(self):
        space, output = self.run_python_example("read_entry")
        self.assertIn("quorvane.list_entries(", python_example("read_entry"))
        self.assertEqual(output.splitlines(),
                         ["D 0 docs/", "F 31 docs/hello.txt", "F 26 notes\\twith a tab.txt",
                          "F 16384 data.bin", "31 bytes written"])
        self.assertEqual((space.directory / "hello.txt").read_bytes(),
                         b"Hello from inside the archive.\n")

    def test_quick_start_listing_runs_as_written(self):
        """The quick start's one-liner, run from a checkout after `make demo`
        (build/quorvane, build/sample.zip), in an environment that names
        neither the program nor the client: it prints what the README shows
        for `python3 -m quorvane list`."""
        lines = [c for c in indented_commands() if "-m quorvane list" in c]
        self.assertEqual(len(lines), 1, lines)
        shown = [s for block in fenced_blocks("console") for s in sessions(block)
                 if s.command == "python3 -m quorvane list sample.zip"]
        self.assertEqual(len(shown), 1)
        checkout = scratch_dir("readme-quick-start-")
        (checkout / "clients").symlink_to(SOURCE_DIR / "clients")
        (checkout / "build").mkdir()
        (checkout / "build" / "quorvane").symlink_to(os.path.abspath(BIN))
        subprocess.run([sys.executable, str(SOURCE_DIR / "scripts" / "make-sample.py"),
                        str(checkout / "build" / "sample.zip")], check=True)
        env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "QUORVANE_BINARY")}
        env["PATH"] = os.pathsep.join(p for p in env.get("PATH", "").split(os.pathsep)
                                      if not (pathlib.Path(p or ".") / "quorvane").exists())
        proc = subprocess.run(["sh", "-c", lines[0]], cwd=checkout, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        self.assertEqual(proc.stdout.decode(), shown[0].output)


    @unittest.skipIf(shutil.which("node") is None, "Node.js is not installed")
    def test_javascript_example_runs(self):
        blocks = fenced_blocks("javascript")
        self.assertEqual(len(blocks), 1)
        space = workspace("readme-javascript-")
        # As an application that depends on the package finds it.
        (space.directory / "node_modules").mkdir()
        (space.directory / "node_modules" / "quorvane").symlink_to(SOURCE_DIR / "clients" / "node")
        (space.directory / "example.js").write_text("\n".join(blocks[0]) + "\n")
        proc = subprocess.run([shutil.which("node"), "example.js"], cwd=space.directory, env=space.env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        self.assertEqual(proc.stdout.decode().splitlines(),
                         ["D 0 docs/", "F 31 docs/hello.txt", "F 26 notes\twith a tab.txt",
                          "F 16384 data.bin"])
        self.assertEqual((space.directory / "entry-1.out").read_bytes(),
                         b"Hello from inside the archive.\n")
        self.assertEqual((space.directory / "entry-3.out").read_bytes(),
                         bytes(range(256)) * 64)


class Commands(unittest.TestCase):
    def test_make_targets_exist(self):
        makefile = (SOURCE_DIR / "Makefile").read_text()
        targets = set(re.findall(r"^([a-z-]+):", makefile, re.M))
        for document in DOCUMENTS:
            with self.subTest(document=document.name):
                commands = indented_commands(document) + re.findall(r"`(make [a-z-]+)", document.read_text())
                used = {word for command in commands for word in re.findall(r"^make ([a-z-]+)", command)}
                self.assertLessEqual(used, targets)
                if document == README:
                    self.assertGreaterEqual(used, {"demo", "check", "package"})

    def test_demo_installs_only_what_building_and_running_need(self):
        def packages(*groups) -> set:
            return set(subprocess.run(["bash", str(SOURCE_DIR / "scripts" / "deps.sh"), "--list", *groups],
                                      stdout=subprocess.PIPE, check=True).stdout.decode().split())

        def recipe(target: str) -> str:
            """What `make TARGET` runs, for a build directory not made yet."""
            env = {k: v for k, v in os.environ.items() if not k.startswith("MAKE")}
            return subprocess.run(["make", "-n", "-C", str(SOURCE_DIR), target,
                                   f"BUILD_DIR={scratch_dir('readme-make-') / 'build'}"],
                                  stdout=subprocess.PIPE, env=env, check=True).stdout.decode()

        build, everything = packages("build"), packages("build", "test")
        self.assertLess(build, everything)
        self.assertEqual(build & {"libgtest-dev", "strace", "unar", "unzip", "7zip", "nodejs", "npm",
                                  "mypy", "mandoc", "lintian", "python3-venv"}, set())
        demo = recipe("demo")
        self.assertEqual(re.findall(r"scripts/deps\.sh.*", demo), ["scripts/deps.sh build"])
        self.assertIn("-DQUORVANE_TESTS=OFF", demo)
        self.assertNotIn("ctest", demo)
        check = recipe("check")
        self.assertEqual(re.findall(r"scripts/deps\.sh.*", check), ["scripts/deps.sh build test"])
        self.assertIn("-DQUORVANE_TESTS=ON", check)
        self.assertIn("ctest", check)

    def test_package_file_name(self):
        cmake = (SOURCE_DIR / "CMakeLists.txt").read_text()
        version = re.search(r"project\(quorvane VERSION (\S+)", cmake).group(1)
        arch = subprocess.run(["dpkg", "--print-architecture"], stdout=subprocess.PIPE,
                              check=True).stdout.decode().strip()
        named = re.findall(r"quorvane_[^ /]+\.deb", README.read_text())
        self.assertEqual(set(named), {f"quorvane_{version}_{arch}.deb"})

    def test_paths_exist(self):
        for document in DOCUMENTS:
            named = re.findall(r"`((?:src|man|clients|tests|scripts|fuzz|bench|packaging|docs)/[^`\s]*)`",
                               document.read_text())
            self.assertTrue(named, document)
            for path in named:
                with self.subTest(document=document.name, path=path):
                    self.assertTrue(list(SOURCE_DIR.glob(path)) if "*" in path
                                    else (SOURCE_DIR / path).exists())

    def test_links_lead_to_files_and_headings(self):
        """Every relative link of every Markdown file leads to a file of the
        source tree, and its fragment to a heading of that file."""
        files = markdown_files()
        self.assertGreaterEqual(set(files), set(DOCUMENTS))
        checked = 0
        for document in files:
            for target in re.findall(r"\]\(([^)\s]+)\)", without_code(document.read_text())):
                if re.match(r"[a-z][a-z0-9+.-]*:", target):  # a URL, not a file here
                    continue
                with self.subTest(document=str(document.relative_to(SOURCE_DIR)), link=target):
                    path, _, fragment = target.partition("#")
                    linked = (document.parent / path).resolve() if path else document
                    self.assertTrue(linked.is_relative_to(SOURCE_DIR.resolve()), linked)
                    self.assertTrue(linked.exists(), linked)
                    if fragment:
                        self.assertIn(fragment, anchors(linked))
                    checked += 1
        self.assertGreaterEqual(checked, 20)

    def test_every_libarchive_patch_is_described(self):
        """docs/security.md describes each patch the build applies, by its file
        name, and its table of patches has a row for each."""
        security = (SOURCE_DIR / "docs" / "security.md").read_text()
        patches = sorted((SOURCE_DIR / "scripts" / "libarchive-patches").glob("*.patch"))
        self.assertTrue(patches)
        rows = set(re.findall(r"^\| (\d{4}) \|", security, re.M))
        for patch in patches:
            with self.subTest(patch=patch.name):
                self.assertTrue(f"scripts/libarchive-patches/{patch.name}" in security,
                                "docs/security.md does not name the patch")
                self.assertIn(patch.name[:4], rows)
        self.assertEqual(rows, {patch.name[:4] for patch in patches})


class StatusTable(unittest.TestCase):
    def test_matches_the_status_constants(self):
        header = (SOURCE_DIR / "src" / "cli" / "exit_status.h").read_text()
        constants = {name: int(value) for name, value in
                     re.findall(r"constexpr int (\w+) = (\d+);", header)}
        rows = {}
        for line in README.read_text().splitlines():
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) == 5 and cells[0].isdigit():
                rows[int(cells[0])] = cells
        # `stat` ends with `list`'s statuses.
        for column, prefix in ((1, "LIST_"), (2, "CAT_"), (3, "DUMP_"), (4, "LIST_")):
            with self.subTest(prefix=prefix):
                codes = {v for k, v in constants.items() if k.startswith(prefix)}
                documented = {s for s, cells in rows.items() if cells[column] != "—"}
                self.assertEqual(documented, codes | {1, constants["STATUS_USAGE"]})


if __name__ == "__main__":
    unittest.main()
