"""The client's type hints: the package passes mypy --strict, and callers
of the installed package (found through its py.typed marker) that misuse its
types are caught."""
import os
import pathlib
import shutil
import subprocess
import unittest

from quorvane_test import scratch_dir

CLIENT_DIR = pathlib.Path(__file__).resolve().parents[1]
# The environment the client is installed in (tests/test_install.py).
VENV = pathlib.Path(os.environ["QUORVANE_CLIENT_VENV"])

CALLERS = [
    # (caller code, accepted by mypy --strict)
    ("names: list[bytes] = [e.name for e in quorvane.list_entries('a.zip')]", True),
    ("sizes: list[int] = [e.size for e in quorvane.list_entries(pathlib.Path('a.zip'))]", True),
    ("n: int = quorvane.read_entry(b'a.zip', b'x', io.BytesIO(), timeout=5.0)", True),
    ("line: str = quorvane.version(binary='quorvane')", True),
    ("s: str = quorvane.list_entries('a.zip')[0].name", False),
    ("n: int = quorvane.read_entry('a.zip', 42, io.BytesIO())", False),
    ("quorvane.read_entry('a.zip', b'x', io.StringIO())", False),
    ("quorvane.list_entries('a.zip', timeout='soon')", False),
    ("status: int = quorvane.ArchiveReadError('m', 6, []).message", False),
    ("with quorvane.dump_entries('a.zip', timeout=5.0) as d:\n"
     "    data: list[bytes] = [c for e in d for c in e.chunks()]", True),
    ("e = next(iter(quorvane.dump_entries('a.zip')))\n"
     "head: bytes = e.read(10)\nfailure: quorvane.EntryDataError | None = e.error", True),
    ("s: str = next(iter(quorvane.dump_entries('a.zip'))).name", False),
    ("b: bytes = next(iter(quorvane.dump_entries('a.zip'))).read('all')", False),
    ("status: int = quorvane.dump_entries('a.zip').status", False),
    ("try:\n    pass\nexcept quorvane.EncryptedEntryError as e:\n    name: bytes = e.entry.name", True),
    ("try:\n    pass\nexcept quorvane.EntryDataError as e:\n    size: int = e.entry.size", True),
    ("try:\n    pass\nexcept quorvane.EncryptedEntryError as e:\n    name: str = e.entry.name", False),
    ("version: str = quorvane.__version__", True),
    ("version: int = quorvane.__version__", False),
    ("archive: bytes | None = quorvane.QuorvaneError('m', 2, []).archive", True),
    ("archive: bytes = quorvane.QuorvaneError('m', 2, []).archive", False),
    ("d = quorvane.dump_entries('a.zip', binary=None, read_limit=None)", True),
    ("d = quorvane.dump_entries('a.zip', read_limit='64M')", False),
    ("shown: str = quorvane.escape_name(b'a\\n')\nname: bytes = quorvane.unescape_name(shown)", True),
    ("shown: str = quorvane.escape_name('a')", False),
    ("packed: list[int | None] = [e.packed for e in quorvane.stat_entries('a.zip', timeout=5.0)]", True),
    ("e: quorvane.EntryStat = quorvane.stat_entries('a.zip')[0]\n"
     "flags: tuple[bool, str | None, bytes | None] = (e.encrypted, e.method, e.link)", True),
    ("packed: int = quorvane.stat_entries('a.zip')[0].packed", False),
    ("link: str | None = quorvane.stat_entries('a.zip')[0].link", False),
    ("quorvane.stat_entries('a.zip', timeout='soon')", False),
]


class Typing(unittest.TestCase):
    def setUp(self):
        self.mypy_program = shutil.which("mypy")
        self.assertIsNotNone(self.mypy_program, "mypy is installed by scripts/deps.sh test")
        self.work = scratch_dir("typing-")

    def tearDown(self):
        shutil.rmtree(self.work)

    def mypy(self, *args) -> subprocess.CompletedProcess:
        env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
        return subprocess.run([self.mypy_program, "--strict", "--no-error-summary",
                               "--cache-dir", str(self.work / "cache"), *map(str, args)],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def test_package_is_strictly_typed(self):
        proc = self.mypy(CLIENT_DIR / "quorvane")
        self.assertEqual((proc.returncode, proc.stdout.decode()), (0, ""))

    def test_callers(self):
        callers = []
        for n, (code, _) in enumerate(CALLERS):
            caller = self.work / f"caller_{n}.py"
            caller.write_text(f"import io\nimport pathlib\nimport quorvane\n\n{code}\n")
            callers.append(caller)
        # The installed package, as a user's type checker finds it.
        report = self.mypy("--python-executable", VENV / "bin" / "python", *callers).stdout.decode()
        for caller, (code, accepted) in zip(callers, CALLERS):
            with self.subTest(code=code):
                errors = [line for line in report.splitlines()
                          if line.startswith(str(caller) + ":")]
                self.assertEqual(not errors, accepted, report)


if __name__ == "__main__":
    unittest.main()
