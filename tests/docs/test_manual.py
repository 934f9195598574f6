"""The manual page: it renders and lints cleanly, and what it says about the
messages, exit statuses, versions and examples matches the program."""
import os
import re
import shutil
import stat
import subprocess
import unittest

from doc_sessions import (SOURCE_DIR,
                          run_session, sessions, workspace)
from fixtures import DEFLATED, FLAG_ENCRYPTED, ZipMember, build_zip
from quorvane_test import run

PAGE = SOURCE_DIR / "man" / "quorvane.1"
# mandoc's messages about the manuals installed on this machine, not about the page.
ENVIRONMENT_NOTES = ("referenced manual not found", "outdated mandoc.db")


def render() -> str:
    """The page as plain text, without the overstrike of bold and underline."""
    proc = subprocess.run(["mandoc", "-T", "utf8", "-O", "width=200", str(PAGE)],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
    return re.sub(r".\x08", "", proc.stdout.decode("utf-8"))


def section(text: str, title: str) -> str:
    match = re.search(rf"^{re.escape(title)}\n(.*?)(?=^\S)", text, re.S | re.M)
    if match is None:
        raise AssertionError(f"the page has no section {title}")
    return match.group(1)


def literal_blocks(source: str) -> list:
    """The .Bd -literal displays of the page source, roff escapes resolved."""
    escapes = {r"\e": "\\", r"\-": "-", r"\(aq": "'", r"\&": ""}
    blocks = []
    for raw in re.findall(r"^\.Bd -literal[^\n]*\n(.*?)^\.Ed$", source, re.S | re.M):
        text = re.sub(r"\\(e|-|\(aq|&)", lambda m: escapes[m.group(0)], raw)
        if "\\" in text.replace("\\t", ""):
            raise AssertionError(f"unhandled roff escape in an example:\n{raw}")
        blocks.append(text.splitlines())
    return blocks


def source_messages() -> set:
    """Every message the program writes to standard error, as its format or
    prefix appears in the sources."""
    found = set()
    for path in (SOURCE_DIR / "src").rglob("*.cpp"):
        code = path.read_text()
        found.update(re.findall(r'fputs\("([^"]*)\\n", stderr\)', code))
        found.update(re.findall(r'fprintf\(stderr, "([^"]*)\\n"', code))
        found.update(m + ": %s" for m in re.findall(r'report_archive_error\("([^"]*)"', code))
    return found


class Rendering(unittest.TestCase):
    def test_mandoc_lint_is_clean(self):
        proc = subprocess.run(["mandoc", "-T", "lint", "-W", "style", str(PAGE)],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        messages = [line for line in proc.stdout.decode().splitlines()
                    if not any(note in line for note in ENVIRONMENT_NOTES)]
        self.assertEqual(messages, [])

    def test_groff_reports_no_warnings(self):
        proc = subprocess.run(["groff", "-ww", "-mandoc", "-z", str(PAGE)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual((proc.returncode, proc.stderr.decode()), (0, ""))

    def test_man_renders_it_at_terminal_widths(self):
        for width in ("80", "120"):
            with self.subTest(width=width):
                proc = subprocess.run(["man", "--warnings=w", "-l", str(PAGE)],
                                      env=dict(os.environ, MANWIDTH=width, MANPAGER="cat",
                                               PAGER="cat", LC_ALL="C.UTF-8"),
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.assertEqual((proc.returncode, proc.stderr.decode()), (0, ""))
                text = proc.stdout.decode()
                self.assertIn("QUORVANE(1)", text)
                longest = max(len(re.sub(r".\x08", "", line)) for line in text.splitlines())
                self.assertLessEqual(longest, int(width))

    def test_sections(self):
        text = render()
        for title in ("NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "EXAMPLES",
                      "DIAGNOSTICS", "SECURITY", "SEE ALSO"):
            with self.subTest(title=title):
                section(text, title)
        synopsis = section(text, "SYNOPSIS").split()
        self.assertEqual(" ".join(synopsis), "quorvane version quorvane list archive "
                                             "quorvane cat archive entry-key "
                                             "quorvane dump archive "
                                             "quorvane stat archive")


class AgreesWithTheProgram(unittest.TestCase):
    def test_every_message_is_a_diagnostic_and_every_diagnostic_a_message(self):
        # A heading is a line at the section's indent whose body follows indented further.
        lines = [line for line in section(render(), "DIAGNOSTICS").splitlines() if line.strip()]
        documented = {line.strip() for line, following in zip(lines, lines[1:])
                      if re.match(r" {5}\S", line) and re.match(r" {6,}\S", following)}
        expected = set()
        for fmt in source_messages():
            if fmt.startswith("%"):
                continue  # the formatter that the prefixed messages go through
            placeholder = "program" if fmt.startswith("Usage: ") else "details"
            expected.add(fmt.replace("%s", placeholder))
        self.assertGreaterEqual(len(expected), 10, expected)
        self.assertEqual(documented, expected)

    def test_fixed_reader_texts_are_quoted(self):
        # The texts of the commands' own failures, and every refusal of the layout check.
        text = " ".join(render().split())
        for path in [*(SOURCE_DIR / "src").rglob("*.cpp"), *(SOURCE_DIR / "src").rglob("*.h")]:
            pattern = r'constexpr char (?:\w+_TEXT|LAYOUT_\w+)\[\] = "([^"]*)"'
            for constant in re.findall(pattern, path.read_text()):
                with self.subTest(text=constant):
                    self.assertIn(f"‘{constant}’", text)
        refusals = (SOURCE_DIR / "src" / "layout" / "layout_refusal.h").read_text()
        table = re.search(r"LAYOUT_REFUSAL_TEXTS\[[^]]*\] = \{(.*?)\};", refusals, re.S).group(1)
        texts = re.findall(r'"([^"]*)"', table)
        self.assertGreaterEqual(len(texts), 20)
        for constant in texts:
            if constant == "No memory":
                continue  # the library's own word for it, given as details
            with self.subTest(text=constant):
                self.assertIn(f"‘{constant}’", text)

    def test_exit_status_table_matches_the_status_constants(self):
        header = (SOURCE_DIR / "src" / "cli" / "exit_status.h").read_text()
        constants = {name: int(value) for name, value in
                     re.findall(r"constexpr int (\w+) = (\d+);", header)}
        usage = constants["STATUS_USAGE"]
        # `stat` ends with `list`'s statuses.
        for command, prefix in (("list", "LIST_"), ("cat", "CAT_"), ("dump", "DUMP_"), ("stat", "LIST_")):
            with self.subTest(command=command):
                codes = {v for k, v in constants.items() if k.startswith(prefix)}
                # Status 1 is the archive library's own exit on running out of memory.
                self.assertEqual(self.documented_statuses(command), codes | {1, usage})

    def documented_statuses(self, command: str) -> set:
        rows = {}
        column = {"list": 1, "cat": 2, "dump": 3, "stat": 4}[command]
        for line in section(render(), "EXIT STATUS").splitlines():
            cells = re.split(r"\s{2,}", line.strip())
            if len(cells) == 5 and cells[0].isdigit():
                rows[int(cells[0])] = cells
        return {status for status, cells in rows.items() if cells[column] != "—"}

    def test_versions(self):
        text = " ".join(render().split())
        cmake = (SOURCE_DIR / "CMakeLists.txt").read_text()
        project_version = re.search(r"project\(quorvane VERSION (\S+)", cmake).group(1)
        pinned = re.search(r"^UPSTREAM=(\S+)$", (SOURCE_DIR / "scripts" / "libarchive.sh")
                           .read_text(), re.M).group(1)
        self.assertIn(f"Compiled into it are libarchive {pinned} ", text)
        self.assertIn(f"quorvane {project_version} libarchive {pinned} sandbox=seccomp", text)
        self.assertEqual(run("version").stdout.decode(),
                         f"quorvane {project_version} libarchive {pinned} sandbox=seccomp\n")


    def test_the_program_is_as_static_as_the_page_says(self):
        # "it loads no shared library", of the default (static) build.
        if os.environ.get("QUORVANE_STATIC") not in ("1", "ON", "TRUE", "true", "on"):
            self.skipTest("not the static build the page describes")
        headers = subprocess.run(["readelf", "-l", os.environ["QUORVANE_BIN"]], stdout=subprocess.PIPE,
                                 check=True).stdout.decode()
        self.assertNotIn("INTERP", headers)
        self.assertIn("DYN", headers)  # position-independent
        dynamic = subprocess.run(["readelf", "-d", os.environ["QUORVANE_BIN"]], stdout=subprocess.PIPE,
                                 check=True).stdout.decode()
        self.assertNotIn("(NEEDED)", dynamic)


class Examples(unittest.TestCase):
    def test_sessions_print_what_the_page_shows(self):
        space = workspace("manual-")
        shown = [s for block in literal_blocks(PAGE.read_text()) for s in sessions(block)]
        self.assertGreaterEqual(len(shown), 3)
        for session in shown:
            with self.subTest(command=session.command):
                proc = run_session(space, session)
                self.assertEqual((proc.returncode, proc.stdout.decode()), (0, session.output))

    def test_fetch_every_regular_entry_script(self):
        scripts = [b for b in literal_blocks(PAGE.read_text()) if b and b[0] == "#!/bin/sh"]
        self.assertEqual(len(scripts), 1)
        space = workspace("manual-script-")
        members = [
            ZipMember(b"dir/", mode=stat.S_IFDIR | 0o755),
            ZipMember(b"dir/plain.txt", b"plain text\n", method=DEFLATED),
            ZipMember(b"line\nbreak\xff\t -n.bin", bytes(range(256)) * 3),
            ZipMember(b"link", b"dir/plain.txt", mode=stat.S_IFLNK | 0o777),
            ZipMember(b"empty", b""),
            ZipMember(b"-rf *", b"a name a shell must not see\n"),
            ZipMember(b"locked.txt", b"secret\n", flags=FLAG_ENCRYPTED),
        ]
        (space.directory / "archive.zip").write_bytes(build_zip(members))
        script = space.directory / "fetch.sh"
        script.write_text("\n".join(scripts[0]) + "\n")
        proc = subprocess.run(["sh", str(script)], cwd=space.directory, env=space.env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(proc.stdout, b"")
        regular = [m for m in members if m.mode is None]
        for n, member in enumerate(regular, 1):
            with self.subTest(name=member.name):
                self.assertEqual((space.directory / f"entry-{n}.name").read_bytes(), member.name)
                if member.flags & FLAG_ENCRYPTED:
                    self.assertIn(f"entry {n} ({len(member.data)} bytes): failed".encode(),
                                  proc.stderr)
                else:
                    self.assertEqual((space.directory / f"entry-{n}.data").read_bytes(),
                                     member.data)
        self.assertFalse((space.directory / f"entry-{len(regular) + 1}.name").exists())
        shutil.rmtree(space.directory)


if __name__ == "__main__":
    unittest.main()
