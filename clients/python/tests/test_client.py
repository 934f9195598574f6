"""The Python client against the real program over generated archives, and
against stand-in programs for the outcomes a real archive cannot provoke."""
import importlib.metadata
import io
import json
import os
import pathlib
import random
import re
import signal
import stat
import subprocess
import sys
import time
import unittest
import zipfile
from unittest import mock

import quorvane
from fixtures import (DEFLATED, FLAG_ENCRYPTED, FLAG_UTF8, ZipMember, build_zip,
                      deflated_zeros_zip, unicode_path_extra)
from quorvane_test import BIN, project_version, scratch_dir

# The environment the client is installed in (tests/test_install.py).
VENV = pathlib.Path(os.environ["QUORVANE_CLIENT_VENV"])

ODD_NAME = b"line\nbreak\xff\ttab $(touch pwned) -n.txt"
MEMBERS = [
    ZipMember(b"docs/", mode=stat.S_IFDIR | 0o755),
    ZipMember(b"docs/a.txt", b"alpha\n" * 100, method=DEFLATED),
    ZipMember(ODD_NAME, bytes(range(256))),
    ZipMember(b"empty", b""),
    ZipMember(b"link", b"docs/a.txt", mode=stat.S_IFLNK | 0o777),
    ZipMember(b"locked.txt", b"secret\n", flags=FLAG_ENCRYPTED),
]


def children_named(name: str) -> list:
    """Processes (zombies included) whose parent is this process, by name."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            text = pathlib.Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        comm = text[text.index("(") + 1:text.rindex(")")]
        ppid = int(text[text.rindex(")") + 2:].split()[1])
        if ppid == os.getpid() and comm == name:
            found.append(int(entry))
    return found


class SlowWriter(io.RawIOBase):
    """A consumer that takes its time over every chunk."""

    def __init__(self, delay: float):
        super().__init__()
        self.delay = delay
        self.total = 0

    def writable(self):
        return True

    def write(self, chunk):
        time.sleep(self.delay)
        self.total += len(chunk)
        return len(chunk)


class ChunkRecorder(io.RawIOBase):
    def __init__(self):
        super().__init__()
        self.sizes = []
        self.head = b""

    def writable(self):
        return True

    def write(self, chunk):
        if not self.sizes:
            self.head = bytes(chunk[:16])
        self.sizes.append(len(chunk))
        return len(chunk)


class Installed(unittest.TestCase):
    def test_the_installed_package_is_under_test(self):
        self.assertTrue(pathlib.Path(quorvane.__file__).is_relative_to(VENV), quorvane.__file__)

    def test_version_is_the_project_version(self):
        self.assertEqual(quorvane.__version__, project_version())
        self.assertEqual(importlib.metadata.version("quorvane"), quorvane.__version__)


class RealProgram(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_dir("client-")
        cls.archive = cls.dir / "sample archive $(touch pwned).zip"
        cls.archive.write_bytes(build_zip(MEMBERS))

    def test_list_entries(self):
        entries = quorvane.list_entries(self.archive, binary=BIN)
        self.assertEqual([(e.type, e.size, e.name) for e in entries], [
            ("D", 0, b"docs/"),
            ("F", 600, b"docs/a.txt"),
            ("F", 256, ODD_NAME),
            ("F", 0, b"empty"),
            ("L", 0, b"link"),  # the reader gives links no data size
            ("F", 7, b"locked.txt"),
        ])
        for entry in entries:
            self.assertEqual(entry.key, quorvane.entry_key(entry.name))
        self.assertFalse((self.dir / "pwned").exists())
        self.assertFalse(pathlib.Path("pwned").exists())

    def test_stat_entries_describe_the_listing(self):
        entries = quorvane.stat_entries(self.archive, binary=BIN)
        listed = quorvane.list_entries(self.archive, binary=BIN)
        self.assertEqual([(e.type, e.size, e.name, e.key) for e in entries],
                         [(e.type, e.size, e.name, e.key) for e in listed])
        with zipfile.ZipFile(self.archive) as archive:
            infos = archive.infolist()
        for entry, info, member in zip(entries, infos, MEMBERS):
            with self.subTest(name=entry.name):
                self.assertIsInstance(entry, quorvane.EntryStat)
                self.assertEqual(entry.packed, info.compress_size)
                self.assertEqual(entry.method, {0: "store", 8: "deflate"}[info.compress_type])
                self.assertEqual(entry.encrypted, bool(info.flag_bits & 1))
                self.assertEqual(entry.mode, member.mode & 0o7777 if member.mode is not None else None)
                self.assertEqual(entry.link, member.data if entry.type == "L" else None)
                self.assertIsInstance(entry.mtime, int)

    def test_stat_entries_fail_as_list_entries(self):
        missing = self.dir / "missing.zip"
        bad_utf8 = self.dir / "bad-utf8-stat.zip"
        bad_utf8.write_bytes(build_zip([ZipMember(b"ok.txt", b"x"),
                                        ZipMember(b"bad\xff.txt", b"y", flags=FLAG_UTF8)]))
        for archive, error, status in ((missing, quorvane.ArchiveOpenError, 2),
                                       (bad_utf8, quorvane.ArchiveReadError, 6)):
            with self.subTest(archive=archive.name):
                with self.assertRaises(error) as caught:
                    quorvane.stat_entries(archive, binary=BIN)
                with self.assertRaises(error) as listed:
                    quorvane.list_entries(archive, binary=BIN)
                self.assertEqual((caught.exception.status, caught.exception.message),
                                 (listed.exception.status, listed.exception.message))
                self.assertEqual(caught.exception.status, status)

    def test_read_entry_by_bytes_str_and_entry(self):
        entries = {e.name: e for e in quorvane.list_entries(self.archive, binary=BIN)}
        cases = [
            (b"docs/a.txt", b"alpha\n" * 100),
            ("docs/a.txt", b"alpha\n" * 100),
            (entries[b"docs/a.txt"], b"alpha\n" * 100),
            (ODD_NAME, bytes(range(256))),
            (entries[ODD_NAME], bytes(range(256))),
            (b"empty", b""),
        ]
        for name, data in cases:
            with self.subTest(name=name):
                out = io.BytesIO()
                self.assertEqual(quorvane.read_entry(self.archive, name, out, binary=BIN),
                                 len(data))
                self.assertEqual(out.getvalue(), data)

    def test_read_entry_streams(self):
        archive = self.dir / "zeros.zip"
        size = 24 << 20
        archive.write_bytes(deflated_zeros_zip(b"zeros", size))
        out = ChunkRecorder()
        self.assertEqual(quorvane.read_entry(archive, b"zeros", out, binary=BIN), size)
        self.assertEqual(sum(out.sizes), size)
        self.assertGreater(len(out.sizes), 100)
        self.assertLessEqual(max(out.sizes), quorvane.READ_CHUNK)

    def test_outcomes(self):
        bad_utf8 = self.dir / "bad-utf8.zip"
        bad_utf8.write_bytes(build_zip([ZipMember(b"ok.txt", b"x"),
                                        ZipMember(b"bad\xff.txt", b"y", flags=FLAG_UTF8)]))
        nameless = self.dir / "nameless.zip"
        nameless.write_bytes(build_zip([ZipMember(
            b"pla\x8bn.txt", b"z", extra=unicode_path_extra(b"\xff\xfe", b"pla\x8bn.txt"))]))
        text = self.dir / "notes.txt"
        text.write_bytes(b"not an archive\n")
        missing = self.dir / "missing.zip"
        cases = [
            # (command, archive, name, error, status, message)
            ("list", missing, None, quorvane.ArchiveOpenError, 2, "archive open failed"),
            ("list", self.dir, None, quorvane.ArchiveOpenError, 2,
             "archive is not a regular file"),
            ("list", text, None, quorvane.ArchiveOpenError, 2,
             "archive open failed: Unrecognized archive format"),
            ("list", bad_utf8, None, quorvane.ArchiveReadError, 6,
             "archive list failed: Pathname cannot be converted from UTF-8 to current locale."),
            ("list", nameless, None, quorvane.MissingNameError, 3, ""),
            ("cat", self.archive, b"", quorvane.InvalidKeyError, 2, "invalid entry key"),
            ("cat", missing, b"docs/a.txt", quorvane.ArchiveOpenError, 3,
             "archive open failed"),
            ("cat", nameless, b"other", quorvane.MissingNameError, 4, ""),
            ("cat", self.archive, b"docs/", quorvane.NotRegularFileError, 5,
             "entry is not a regular file"),
            ("cat", self.archive, b"link", quorvane.NotRegularFileError, 5,
             "entry is not a regular file"),
            ("cat", self.archive, b"locked.txt", quorvane.EncryptedEntryError, 6,
             "archive read failed: entry is encrypted"),
            ("cat", self.archive, "locked.txt", quorvane.EncryptedEntryError, 6,
             "archive read failed: entry is encrypted"),
            ("cat", self.archive, b"docs/A.txt", quorvane.EntryNotFoundError, 8,
             "entry not found"),
            ("cat", self.archive, b"./docs/a.txt", quorvane.EntryNotFoundError, 8,
             "entry not found"),
        ]
        for command, archive, name, error, status, message in cases:
            with self.subTest(command=command, archive=archive.name, name=name):
                out = io.BytesIO()
                with self.assertRaises(error) as caught:
                    if command == "list":
                        quorvane.list_entries(archive, binary=BIN)
                    else:
                        quorvane.read_entry(archive, name, out, binary=BIN)
                self.assertEqual((caught.exception.status, caught.exception.message),
                                 (status, message))
                self.assertIsInstance(caught.exception, quorvane.QuorvaneError)
                self.assertEqual(out.getvalue(), b"")
                # Printed, it names the archive (and, for one entry's data, the entry).
                self.assertEqual(caught.exception.archive, os.fsencode(archive))
                where = quorvane.escape_name(os.fsencode(archive)) + ": "
                if isinstance(caught.exception, quorvane.EntryDataError):
                    self.assertEqual(caught.exception.entry.name, os.fsencode(name))
                    self.assertEqual(caught.exception.entry.key, quorvane.entry_key(name))
                    where += quorvane.escape_name(caught.exception.entry.name) + ": "
                self.assertEqual(str(caught.exception), where + (message or caught.exception.args[0]))

    def test_an_encrypted_entry_given_as_an_entry_is_that_entry(self):
        (locked,) = [e for e in quorvane.list_entries(self.archive, binary=BIN)
                     if e.name == b"locked.txt"]
        with self.assertRaises(quorvane.EncryptedEntryError) as caught:
            quorvane.read_entry(self.archive, locked, io.BytesIO(), binary=BIN)
        self.assertEqual(caught.exception.entry, locked)

    def test_timeout_kills_the_program(self):
        archive = self.dir / "slow.zip"
        archive.write_bytes(deflated_zeros_zip(b"zeros", 64 << 20))
        out = SlowWriter(0.05)
        with self.assertRaises(quorvane.ToolTimeoutError) as caught:
            quorvane.read_entry(archive, b"zeros", out, binary=BIN, timeout=0.5)
        self.assertIsNone(caught.exception.status)
        self.assertLess(out.total, 64 << 20)
        self.assertEqual(children_named(os.path.basename(BIN)[:15]), [])

    def test_a_failing_output_stops_the_program(self):
        class Full(io.RawIOBase):
            def writable(self):
                return True

            def write(self, chunk):
                raise OSError(28, "No space left on device")

        archive = self.dir / "zeros-full.zip"
        archive.write_bytes(deflated_zeros_zip(b"zeros", 8 << 20))
        with self.assertRaises(OSError):
            quorvane.read_entry(archive, b"zeros", Full(), binary=BIN)
        self.assertEqual(children_named(os.path.basename(BIN)[:15]), [])

    def test_version(self):
        self.assertRegex(quorvane.version(binary=BIN),
                         r"\Aquorvane 1\.4\.0 libarchive \S+ sandbox=seccomp\Z")


class CommandLine(unittest.TestCase):
    """python -m quorvane, as people run it."""

    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_dir("client-command-line-")
        cls.archive = cls.dir / "sample archive.zip"
        cls.archive.write_bytes(build_zip(MEMBERS))

    def run_module(self, *args, binary=BIN) -> subprocess.CompletedProcess:
        env = dict(os.environ, **{quorvane.BINARY_VARIABLE: str(binary)})
        return subprocess.run([str(VENV / "bin" / "python"), "-m", "quorvane", *map(str, args)],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)

    def test_list_prints_names_escaped(self):
        proc = self.run_module("list", self.archive)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        self.assertEqual(proc.stdout.decode(), "".join(line + "\n" for line in [
            "D   0 docs/",
            "F 600 docs/a.txt",
            "F 256 line\\nbreak\\xff\\ttab $(touch pwned) -n.txt",
            "F   0 empty",
            "L   0 link",
            "F   7 locked.txt",
        ]))
        self.assertFalse((self.dir / "pwned").exists())

    def test_stat_prints_names_escaped(self):
        proc = self.run_module("stat", self.archive)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        # (type, size, packed, method, encrypted, mode, name), the time left out.
        rows = [re.fullmatch(r"(\S) +(\S+) +(\S+) (\S+) +([E-]) (\S+) +\S+ \S+ (.*)", line).groups()
                for line in proc.stdout.decode().splitlines()]
        self.assertEqual(rows, [
            ("D", "0", "0", "store", "-", "0755", "docs/"),
            ("F", "600", str(len(zlib_deflated(b"alpha\n" * 100))), "deflate", "-", "-", "docs/a.txt"),
            ("F", "256", "256", "store", "-", "-", "line\\nbreak\\xff\\ttab $(touch pwned) -n.txt"),
            ("F", "0", "0", "store", "-", "-", "empty"),
            ("L", "0", "10", "store", "-", "0777", "link -> docs/a.txt"),
            ("F", "7", "19", "store", "E", "-", "locked.txt"),
        ])

    def test_cat_takes_a_name_as_list_prints_it(self):
        listed = self.run_module("list", self.archive).stdout.decode().splitlines()
        fields = [re.fullmatch(r"(\S) +(\S+) (.*)", line).groups() for line in listed]
        readable = [name for letter, _, name in fields if letter == "F" and name != "locked.txt"]
        self.assertEqual(len(readable), 3)
        for shown in readable:
            with self.subTest(name=shown):
                proc = self.run_module("cat", self.archive, shown)
                expected = io.BytesIO()
                quorvane.read_entry(self.archive, quorvane.unescape_name(shown), expected, binary=BIN)
                self.assertEqual((proc.returncode, proc.stdout, proc.stderr),
                                 (0, expected.getvalue(), b""))

    def test_failures(self):
        missing = self.dir / "missing.zip"
        cases = [
            # (arguments, status, standard error)
            (("list", missing), 2, f"quorvane: {missing}: archive open failed\n"),
            (("cat", self.archive, "locked.txt"), 6,
             f"quorvane: {self.archive}: locked.txt: archive read failed: entry is encrypted\n"),
            (("cat", self.archive, "docs/"), 5, f"quorvane: {self.archive}: entry is not a regular file\n"),
            (("cat", self.archive, "line\nbreak"), 8, f"quorvane: {self.archive}: entry not found\n"),
            (("cat", self.archive, "bad \\q escape"), 64, None),
            (("list",), 64, None),
            (("stat", missing), 2, f"quorvane: {missing}: archive open failed\n"),
            (("stat",), 64, None),
            (("stat", self.archive, "extra"), 64, None),
            (("cat", self.archive), 64, None),
        ]
        for args, status, stderr in cases:
            with self.subTest(args=args):
                proc = self.run_module(*args)
                self.assertEqual((proc.returncode, proc.stdout), (status, b""))
                if stderr is None:
                    self.assertIn(b"usage: python -m quorvane list ARCHIVE\n", proc.stderr)
                else:
                    self.assertEqual(proc.stderr.decode(), stderr)
        proc = self.run_module("list", self.archive, binary=self.dir / "no-such-program")
        self.assertEqual(proc.returncode, 1)
        self.assertIn(b"cannot run the quorvane program", proc.stderr)


def stand_in(directory: pathlib.Path, stdout: bytes = b"", stderr: bytes = b"",
             status: int = 0, sleep: float = 0, kill_with: int = 0) -> pathlib.Path:
    """A program that records its arguments and pid, then writes what it is
    told, and exits with `status` or kills itself with `kill_with`."""
    n = len(list(directory.glob("stand-in-*")))
    path = directory / f"stand-in-{n}"
    record = directory / f"stand-in-{n}.json"
    path.write_text(f"""#!{sys.executable}
import json, os, sys, time
with open({str(record)!r}, "w") as f:
    json.dump({{"argv": [os.fsdecode(a) for a in sys.argv[1:]], "pid": os.getpid()}}, f)
sys.stdout.buffer.write({stdout!r}); sys.stdout.flush()
sys.stderr.buffer.write({stderr!r}); sys.stderr.flush()
time.sleep({sleep!r})
if {kill_with!r}:
    os.kill(os.getpid(), {kill_with!r})
sys.exit({status!r})
""")
    path.chmod(0o755)
    return path


def recorded(program: pathlib.Path) -> dict:
    return json.loads(program.with_name(program.name + ".json").read_text())


def zlib_deflated(data: bytes) -> bytes:
    """`data` as the fixtures deflate it."""
    import fixtures
    return fixtures.compress(DEFLATED, data)


class StandIn(unittest.TestCase):
    def setUp(self):
        self.dir = scratch_dir("client-stand-in-")

    def test_status_table(self):
        cases = [
            ("list", 1, quorvane.OutOfMemoryError),
            ("list", 2, quorvane.ArchiveOpenError),
            ("list", 3, quorvane.MissingNameError),
            ("list", 4, quorvane.OutOfMemoryError),
            ("list", 5, quorvane.OutputWriteError),
            ("list", 6, quorvane.ArchiveReadError),
            ("list", 7, quorvane.UnexpectedStatusError),
            ("list", 8, quorvane.UnexpectedStatusError),
            ("list", 64, quorvane.UsageError),
            ("cat", 1, quorvane.OutOfMemoryError),
            ("cat", 2, quorvane.InvalidKeyError),
            ("cat", 3, quorvane.ArchiveOpenError),
            ("cat", 4, quorvane.MissingNameError),
            ("cat", 5, quorvane.NotRegularFileError),
            ("cat", 6, quorvane.ArchiveReadError),
            ("cat", 7, quorvane.OutputWriteError),
            ("cat", 8, quorvane.EntryNotFoundError),
            ("cat", 9, quorvane.UnexpectedStatusError),
            ("cat", 64, quorvane.UsageError),
            ("version", 64, quorvane.UsageError),
            ("version", 2, quorvane.UnexpectedStatusError),
            ("stat", 2, quorvane.ArchiveOpenError),
            ("stat", 3, quorvane.MissingNameError),
            ("stat", 5, quorvane.OutputWriteError),
            ("stat", 6, quorvane.ArchiveReadError),
            ("stat", 9, quorvane.UnexpectedStatusError),
            ("stat", 64, quorvane.UsageError),
        ]
        for command, status, error in cases:
            with self.subTest(command=command, status=status):
                program = stand_in(self.dir, stdout=b"F\t1\tQQ==\n",
                                   stderr=b"said %d\n" % status, status=status)
                with self.assertRaises(error) as caught:
                    if command == "list":
                        quorvane.list_entries("a.zip", binary=program)
                    elif command == "cat":
                        quorvane.read_entry("a.zip", b"A", io.BytesIO(), binary=program)
                    elif command == "stat":
                        quorvane.stat_entries("a.zip", binary=program)
                    else:
                        quorvane.version(binary=program)
                self.assertEqual(type(caught.exception), error)
                self.assertEqual(caught.exception.status, status)
                self.assertEqual(caught.exception.message, f"said {status}")

    def test_killed_by_a_signal(self):
        for sig in (signal.SIGXCPU, signal.SIGSYS, signal.SIGKILL):
            with self.subTest(signal=sig.name):
                program = stand_in(self.dir, stdout=b"F\t1\tQQ==\n", kill_with=int(sig))
                with self.assertRaises(quorvane.KilledBySignalError) as caught:
                    quorvane.list_entries("a.zip", binary=program)
                self.assertEqual(caught.exception.signal, int(sig))
                self.assertIn(sig.name, caught.exception.message)

    def test_malformed_listings(self):
        cases = [
            (b"F\t1\n", b"F\t1"),
            (b"X\t0\tQQ==\n", b"X\t0\tQQ=="),
            (b"f\t0\tQQ==\n", b"f\t0\tQQ=="),
            (b"F\t01\tQQ==\n", b"F\t01\tQQ=="),
            (b"F\t-2\tQQ==\n", b"F\t-2\tQQ=="),
            (b"F\t+1\tQQ==\n", b"F\t+1\tQQ=="),
            (b"F\t 1\tQQ==\n", b"F\t 1\tQQ=="),
            (b"F\t1\tQQ=\n", b"F\t1\tQQ="),
            (b"F\t1\tQR==\n", b"F\t1\tQR=="),
            (b"F\t1\tQ Q=\n", b"F\t1\tQ Q="),
            (b"F\t1\tQQ==\textra\n", b"F\t1\tQQ==\textra"),
            (b"F\t1\tQQ==\r\n", b"F\t1\tQQ==\r"),
            (b"F\t1\tQQ==\n\n", b""),
            (b"F\t1\tQQ==\nF\t2\tQg==", b"F\t2\tQg=="),
            (b"F  1  QQ==\n", b"F  1  QQ=="),
        ]
        for data, line in cases:
            with self.subTest(data=data):
                program = stand_in(self.dir, stdout=data)
                with self.assertRaises(quorvane.MalformedOutputError) as caught:
                    quorvane.list_entries("a.zip", binary=program)
                self.assertEqual(caught.exception.line, line)

    def test_malformed_stat_lines(self):
        good = ('{"key":"QQ==","type":"F","size":1,"packed":1,"method":"store",'
                '"encrypted":false,"mtime":0,"mode":420,"link":null}')
        program = stand_in(self.dir, stdout=good.encode() + b"\n")
        self.assertEqual(quorvane.stat_entries("a.zip", binary=program), [
            quorvane.EntryStat("F", 1, b"A", "QQ==", 1, "store", False, 0, 0o644, None)])
        bad = [
            good.replace('"QQ=="', '"QR=="'),             # stray bits in the key
            good.replace('"F"', '"X"'),                    # no such type
            good.replace('"size":1', '"size":-2'),
            good.replace('"size":1', '"size":true'),
            good.replace('"packed":1', '"packed":-1'),
            good.replace('"store"', '"Store"'),
            good.replace('false', '0'),
            good.replace('"mtime":0', '"mtime":1.5'),
            good.replace('"mode":420', '"mode":65536'),
            good.replace('"link":null', '"link":"Q"'),
            good.replace('"type":"F",', '') ,              # a key missing
            good.replace('"type":"F","size":1', '"size":1,"type":"F"'),  # out of order
            good[:-1] + ',"extra":1}',
            good.replace('"QQ=="', '"\u00e9"'),
            good + " x",
            "[1]",
        ]
        for line in bad:
            with self.subTest(line=line):
                program = stand_in(self.dir, stdout=line.encode() + b"\n")
                with self.assertRaises(quorvane.MalformedOutputError) as caught:
                    quorvane.stat_entries("a.zip", binary=program)
                self.assertEqual(caught.exception.line, line.encode())
        program = stand_in(self.dir, stdout=good.encode())
        with self.assertRaises(quorvane.MalformedOutputError):
            quorvane.stat_entries("a.zip", binary=program)

    def test_wellformed_listing_edge_cases(self):
        program = stand_in(self.dir, stdout=b"F\t-1\t\nS\t0\tQUJD\nD\t9223372036854775807\tQUI=\n")
        self.assertEqual(quorvane.list_entries("a.zip", binary=program), [
            quorvane.Entry("F", -1, b"", ""),
            quorvane.Entry("S", 0, b"ABC", "QUJD"),
            quorvane.Entry("D", 9223372036854775807, b"AB", "QUI="),
        ])
        self.assertEqual(quorvane.list_entries("a.zip", binary=stand_in(self.dir)), [])

    def test_partial_output_is_not_a_result(self):
        program = stand_in(self.dir, stdout=b"F\t1\tQQ==\nnot a line", status=6,
                           stderr=b"archive list failed: Truncated input\n")
        with self.assertRaises(quorvane.ArchiveReadError) as caught:
            quorvane.list_entries("a.zip", binary=program)
        self.assertEqual(caught.exception.message, "archive list failed: Truncated input")

    def test_arguments_reach_the_program_unchanged(self):
        program = stand_in(self.dir, stdout=b"data")
        path = "-n $(touch pwned) ; `id` 'x\"\n.zip"
        out = io.BytesIO()
        self.assertEqual(quorvane.read_entry(path, b"\xff\n-x *", out, binary=program), 4)
        self.assertEqual(recorded(program)["argv"], ["cat", path, quorvane.entry_key(b"\xff\n-x *")])
        quorvane.list_entries(path.encode(), binary=(program := stand_in(self.dir)))
        self.assertEqual(recorded(program)["argv"], ["list", path])
        self.assertEqual(list(self.dir.glob("pwned")), [])

    def test_timeout(self):
        program = stand_in(self.dir, stdout=b"F\t1\tQQ==\n", sleep=60)
        with self.assertRaises(quorvane.ToolTimeoutError) as caught:
            quorvane.list_entries("a.zip", binary=program, timeout=2)
        self.assertEqual(str(caught.exception), "a.zip: no result within 2 s")
        with self.assertRaises(ProcessLookupError):
            os.kill(recorded(program)["pid"], 0)

    def test_a_program_that_cannot_be_run(self):
        not_executable = self.dir / "not-executable"
        not_executable.write_bytes(b"#!/bin/sh\n")
        not_executable.chmod(0o644)
        calls = [
            lambda program: quorvane.list_entries("a.zip", binary=program),
            lambda program: quorvane.read_entry("a.zip", b"x", io.BytesIO(), binary=program),
            lambda program: quorvane.version(binary=program),
            lambda program: quorvane.dump_entries("a.zip", binary=program),
        ]
        for program in (self.dir / "no-such-program", not_executable, "no-such-program-on-path"):
            for call in calls:
                with self.subTest(program=str(program)), self.assertRaises(quorvane.ProgramNotFoundError) as caught:
                    call(program)
                self.assertEqual(caught.exception.path, os.fsencode(program))
                self.assertIn(str(program), caught.exception.message)
                self.assertIsNone(caught.exception.status)
                self.assertIsInstance(caught.exception, quorvane.QuorvaneError)

    def test_errors_name_the_archive_escaped(self):
        odd = "odd\narchive \x1b[31m.zip"
        program = stand_in(self.dir, stdout=b"F\t1\tQQ==\nbroken\n")
        with self.assertRaises(quorvane.MalformedOutputError) as caught:
            quorvane.list_entries(odd, binary=program)
        self.assertEqual(str(caught.exception),
                         "odd\\narchive \\x1b[31m.zip: not a listing line: b'broken'")
        with self.assertRaises(quorvane.UsageError) as caught:
            quorvane.version(binary=stand_in(self.dir, stderr=b"usage\n", status=64))
        self.assertEqual((str(caught.exception), caught.exception.archive), ("usage", None))

    def test_the_program_is_found_at_each_call(self):
        """binary=, else QUORVANE_BINARY (set and not empty), else quorvane on
        PATH, looked up when the function is called, for every function."""
        on_path = self.dir / "path-dir"
        on_path.mkdir()
        programs = {which: stand_in(self.dir, stdout=b"quorvane %s\n" % which.encode())
                    for which in ("on-path", "named", "given")}
        (on_path / "quorvane").symlink_to(programs["on-path"])
        path = f"{on_path}{os.pathsep}{os.environ.get('PATH', '')}"
        cases = [
            # (QUORVANE_BINARY, or None for unset; binary=; the program that runs)
            (None, None, "on-path"),
            ("", None, "on-path"),
            (str(programs["named"]), None, "named"),
            (str(programs["named"]), programs["given"], "given"),
            (None, programs["given"], "given"),
        ]
        calls = {
            "version": lambda **kw: quorvane.version(**kw),
            "list": lambda **kw: quorvane.list_entries("a.zip", **kw),
            "cat": lambda **kw: quorvane.read_entry("a.zip", b"x", io.BytesIO(), **kw),
            "dump": lambda **kw: list(quorvane.dump_entries("a.zip", **kw)),
        }
        for variable, binary, runs in cases:
            env = {"PATH": path}
            if variable is not None:
                env[quorvane.BINARY_VARIABLE] = variable
            kwargs = {} if binary is None else {"binary": binary}
            for command, call in calls.items():
                with self.subTest(variable=variable, binary=binary, command=command):
                    for record in self.dir.glob("stand-in-*.json"):
                        record.unlink()
                    with mock.patch.dict(os.environ, env, clear=True):
                        try:
                            call(**kwargs)
                        except quorvane.MalformedOutputError:
                            pass  # its one line is a version line, not a listing
                    ran = [which for which, program in programs.items()
                           if program.with_name(program.name + ".json").exists()]
                    self.assertEqual(ran, [runs])
                    self.assertEqual(recorded(programs[runs])["argv"][0], command)
        with mock.patch.dict(os.environ, {quorvane.BINARY_VARIABLE: str(self.dir / "gone")}):
            with self.assertRaises(quorvane.ProgramNotFoundError) as caught:
                quorvane.version()
            self.assertIn(quorvane.BINARY_VARIABLE, caught.exception.message)
        self.assertFalse(hasattr(quorvane, "DEFAULT_BINARY"))

    def test_names_escaped_for_people(self):
        cases = [
            (b"docs/a.txt", "docs/a.txt"),
            (b"sp ace", "sp ace"),
            (b"tab\there", "tab\\there"),
            (b"line\nbreak\r", "line\\nbreak\\r"),
            (b"\x07\x08\x0b\x0c", "\\a\\b\\v\\f"),
            (b"back\\slash", "back\\\\slash"),
            (b"nul\x00", "nul\\x00"),
            (b"\x1b[31mred", "\\x1b[31mred"),
            (b"del\x7f", "del\\x7f"),
            (b"latin1 \xe9", "latin1 \\xe9"),
            ("café 日本".encode(), "café 日本"),
            ("\u202egnp.exe".encode(), "\\xe2\\x80\\xaegnp.exe"),   # right-to-left override
            ("\u0085next".encode(), "\\xc2\\x85next"),                 # a C1 control
            (b"\xed\xa0\x80", "\\xed\\xa0\\x80"),                    # a surrogate, not UTF-8
            (b"\xc3", "\\xc3"),                                      # a cut sequence
            (b"\\x41", "\\\\x41"),                                    # a backslash before x
        ]
        for name, shown in cases:
            with self.subTest(name=name):
                self.assertEqual(quorvane.escape_name(name), shown)
                self.assertEqual(quorvane.unescape_name(shown), name)
        generator = random.Random(7)
        for _ in range(500):
            name = generator.randbytes(generator.randrange(0, 12))
            shown = quorvane.escape_name(name)
            self.assertTrue(shown.isprintable(), shown)
            self.assertEqual(quorvane.unescape_name(shown), name)
        for bad in ("\\", "a\\q", "\\x4", "\\x4g", "\\X41"):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                quorvane.unescape_name(bad)

    def test_entry_key_takes_bytes_and_str(self):
        self.assertEqual(quorvane.entry_key(b"docs/a.txt"), "ZG9jcy9hLnR4dA==")
        self.assertEqual(quorvane.entry_key("docs/a.txt"), "ZG9jcy9hLnR4dA==")
        self.assertEqual(quorvane.entry_key("café"), quorvane.entry_key("café".encode()))
        with self.assertRaises(TypeError):
            quorvane.entry_key(7)  # type: ignore[arg-type]

    def test_a_version_line_must_be_one_line(self):
        for data in (b"", b"quorvane 1.2.0", b"a\nb\n"):
            with self.subTest(data=data):
                with self.assertRaises(quorvane.MalformedOutputError):
                    quorvane.version(binary=stand_in(self.dir, stdout=data))


if __name__ == "__main__":
    unittest.main()
