"""The README, read as a new user would: its sessions print what it shows,
its Python example runs, its commands exist and its status table is the
program's."""
import os
import re
import shutil
import subprocess
import sys
import unittest

from doc_sessions import (PINNED_LIBARCHIVE, SOURCE_DIR, depends_on_library_version,
                          run_session, sessions, workspace)
from quorvane_test import scratch_dir

README = SOURCE_DIR / "README.md"


def fenced_blocks(language: str) -> list:
    text = README.read_text()
    return [block.splitlines() for block in
            re.findall(rf"^```{language}\n(.*?)^```$", text, re.S | re.M)]


def indented_commands() -> list:
    """The commands of the indented (plain) code blocks."""
    return [line[4:] for line in README.read_text().splitlines()
            if line.startswith("    ") and not line.startswith("     ")]


class Sessions(unittest.TestCase):
    def test_console_sessions_print_what_the_readme_shows(self):
        space = workspace("readme-")
        shown = [s for block in fenced_blocks("console") for s in sessions(block)]
        self.assertGreaterEqual(len(shown), 8)
        for session in shown:
            if depends_on_library_version(session) and not PINNED_LIBARCHIVE:
                continue
            with self.subTest(command=session.command):
                proc = run_session(space, session)
                self.assertEqual((proc.returncode, proc.stdout.decode()), (0, session.output))

    def test_python_example_runs(self):
        blocks = fenced_blocks("python")
        self.assertEqual(len(blocks), 1)
        space = workspace("readme-python-")
        env = dict(space.env, PYTHONPATH=str(SOURCE_DIR / "clients" / "python"))
        proc = subprocess.run([sys.executable, "-c", "\n".join(blocks[0])], cwd=space.directory,
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(proc.stderr, b"")
        self.assertEqual(proc.stdout.decode().splitlines()[:2],
                         ["D 0 b'docs/'", "F 31 b'docs/hello.txt'"])
        self.assertEqual((space.directory / "entry-1.out").read_bytes(),
                         b"Hello from inside the archive.\n")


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
        used = {word for command in indented_commands() + re.findall(r"`make ([a-z-]+)", README.read_text())
                for word in re.findall(r"^make ([a-z-]+)", command)}
        self.assertGreaterEqual(used, {"demo", "check", "package"})
        self.assertLessEqual(used, targets)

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
        for path in re.findall(r"`((?:src|man|clients|tests|scripts)/[^`\s]*)`", README.read_text()):
            with self.subTest(path=path):
                self.assertTrue((SOURCE_DIR / path).exists())


class StatusTable(unittest.TestCase):
    def test_matches_the_status_constants(self):
        header = (SOURCE_DIR / "src" / "cli" / "exit_status.h").read_text()
        constants = {name: int(value) for name, value in
                     re.findall(r"constexpr int (\w+) = (\d+);", header)}
        rows = {}
        for line in README.read_text().splitlines():
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) == 4 and cells[0].isdigit():
                rows[int(cells[0])] = cells
        for column, prefix in ((1, "LIST_"), (2, "CAT_"), (3, "DUMP_")):
            with self.subTest(prefix=prefix):
                codes = {v for k, v in constants.items() if k.startswith(prefix)}
                documented = {s for s, cells in rows.items() if cells[column] != "—"}
                self.assertEqual(documented, codes | {1, constants["STATUS_USAGE"]})


if __name__ == "__main__":
    unittest.main()
