"""System-call audit: `list`, `cat`, `dump` and `stat` on representative ZIP, RAR
and RAR5 archives under `strace -f`. After the seccomp prctl, every system call must
be on the allow-list (read from src/sandbox/syscall_filter.cpp), or have
failed with EPERM and be one of the expected refusals below. A new refused
call (a new glibc or libarchive doing something the allow-list lacks) fails
the test with its name, so the allow-list can never silently break the tool.
Each expected refusal may also be absent.

Also checked after the prctl: no file is opened, nothing is written but
to standard output and standard error, and memory is mapped anonymously
only. Standard output is, in turn, a pipe, a regular file opened
read-write, /dev/null and a pseudo-terminal: stdio must not need to inspect
any of them once the process is confined.

The audit is of the release program: a sanitizer build's runtime makes calls
of its own, and is skipped."""
import os
import pathlib
import re
import shutil
import subprocess
import unittest
from typing import Dict, List, NamedTuple, Optional

import deflate_fixtures
import fixtures
import hostile
import stdout_targets
from fixtures import DEFLATED, STORED, ZipMember
from quorvane_test import BIN, libarchive_samples, scratch_dir

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
FILTER_SOURCE = SOURCE_DIR / "src" / "sandbox" / "syscall_filter.cpp"
SANITIZED = os.environ.get("QUORVANE_SANITIZER_BUILD", "0").lower() in ("1", "on", "true")


class Call(NamedTuple):
    pid: int
    name: str
    args: str
    result: str          # "0", "-1", "?", "0x7f...", ...
    errno: Optional[str]  # "EPERM", ...
    line: str


class ExpectedRefusal(NamedTuple):
    calls: tuple
    path: "re.Pattern"
    reason: str

    def matches(self, call: Call) -> bool:
        return call.name in self.calls and bool(self.path.search(first_path(call.args) or ""))


# The documented expected refusals: calls the tool's libraries make after
# confinement, that fail with EPERM, and that the tool does without.
EXPECTED_REFUSALS = [
    ExpectedRefusal(
        ("openat", "open"), re.compile(r"^(/etc/localtime|/usr/share/zoneinfo/)"),
        "glibc's local-time conversion (the readers turn every entry's DOS time into a "
        "time_t) looks at the time-zone file again when TZ is unset. The tool now names the "
        "zone and loads it before confinement, so this is normally absent; without the file "
        "the conversion uses UTC, and only `stat` prints times."),
    ExpectedRefusal(
        ("openat", "open"), re.compile(r"(^|/)gconv(/|-modules)"),
        "iconv_open, called by libarchive's character-set conversion when a name must be "
        "converted between two charsets of which one is not Unicode (only when the C.UTF-8 "
        "locale cannot be loaded), looks for its module files. The conversion then fails "
        "and libarchive keeps the name's bytes as they are."),
]

# After confinement nothing is opened, and writes go to these descriptors only.
OPENING_CALLS = {"open", "openat", "openat2", "creat", "open_by_handle_at"}
WRITING_CALLS = {"write", "writev", "pwrite64", "pwritev", "pwritev2", "sendfile",
                 "splice", "copy_file_range"}
OUTPUT_DESCRIPTORS = {"1", "2"}


def allow_list() -> set:
    """The calls allowed by number, as src/sandbox/syscall_filter.cpp lists
    them (mmap is allowed by its flags alone: see is_allowed)."""
    text = FILTER_SOURCE.read_text()
    block = re.search(r"ALLOWED_SYSCALLS\[\]\s*=\s*\{(.*?)\};", text, re.S)
    if block is None:
        raise AssertionError(f"no ALLOWED_SYSCALLS in {FILTER_SOURCE}")
    names = set(re.findall(r"SYS_(\w+)", block.group(1)))
    if len(names) < 10:
        raise AssertionError(f"too few allowed calls read from {FILTER_SOURCE}: {names}")
    return names


def is_allowed(call: "Call", allowed: set) -> bool:
    return call.name in allowed or (call.name == "mmap" and "MAP_ANONYMOUS" in call.args)


def first_path(args: str) -> Optional[str]:
    """The first quoted string among a call's arguments (the path of open
    and openat), unescaped enough to match on."""
    found = re.search(r'"((?:[^"\\]|\\.)*)"', args)
    return found.group(1) if found else None


LINE = re.compile(r"^(\d+)\s+(.*)$")
CALL_START = re.compile(r"^([a-z_][a-z0-9_]*)\((.*)$")
RESUMED = re.compile(r"^<\.\.\. ([a-z_][a-z0-9_]*) resumed>(.*)$")
RESULT = re.compile(r"^(-?\d+|0x[0-9a-f]+|\?)(?:\s+(E[A-Z0-9]+)\b.*)?$")


def parse_strace(text: str) -> List[Call]:
    """The completed calls of an `strace -f -qq -o FILE` log, in order.
    Unfinished calls are taken from their resumed line; signals and exits
    are not calls."""
    calls = []
    pending: Dict[int, str] = {}
    for raw in text.splitlines():
        line_match = LINE.match(raw)
        if not line_match:
            continue
        pid, rest = int(line_match.group(1)), line_match.group(2)
        if rest.startswith(("---", "+++")):
            continue
        resumed = RESUMED.match(rest)
        if resumed:
            name, rest = resumed.group(1), pending.pop(pid, "") + resumed.group(2)
        else:
            start = CALL_START.match(rest)
            if not start:
                continue
            name, rest = start.group(1), start.group(2)
            if rest.endswith("<unfinished ...>"):
                pending[pid] = rest[:-len("<unfinished ...>")]
                continue
        # The result follows the last " = ": string arguments are quoted and
        # escaped by strace, so only the real separator can come last.
        args, sep, result = rest.rpartition(" = ")
        if not sep:
            continue
        outcome = RESULT.match(result.strip())
        if not outcome:
            raise AssertionError(f"cannot read the result of: {raw}")
        calls.append(Call(pid, name, args.rstrip().rstrip(")"), outcome.group(1),
                          outcome.group(2), raw))
    return calls


def is_seccomp_install(call: Call) -> bool:
    return (call.name == "prctl" and call.args.startswith("PR_SET_SECCOMP") and
            call.result == "0") or (call.name == "seccomp" and call.result == "0")


class AuditReport(NamedTuple):
    violations: List[str]      # allowed-list violations: the tool's fault or the filter's
    unexpected: List[str]      # refused calls outside the documented set
    expected_seen: List[str]   # documented refusals that did occur


def audit(calls: List[Call], allowed: set) -> AuditReport:
    violations, unexpected, seen = [], [], []
    confined_at = next((i for i, c in enumerate(calls) if is_seccomp_install(c)), None)
    if confined_at is None:
        return AuditReport(["no seccomp prctl in the trace"], [], [])
    for call in calls[confined_at + 1:]:
        if is_allowed(call, allowed):
            if call.name in WRITING_CALLS and call.args.split(",")[0].strip() not in OUTPUT_DESCRIPTORS:
                violations.append(f"{call.name} to a descriptor other than 1 or 2: {call.line}")
            continue
        if call.errno == "EPERM" and call.result == "-1":
            expected = next((e for e in EXPECTED_REFUSALS if e.matches(call)), None)
            if expected is not None:
                seen.append(call.name)
            else:
                unexpected.append(f"{call.name} (refused with EPERM): {call.line}")
            continue
        if call.name == "mmap" and call.result != "-1":
            violations.append(f"a file mapped after confinement: {call.line}")
        elif call.name in OPENING_CALLS and call.result != "-1":
            violations.append(f"a file opened after confinement: {call.line}")
        else:
            violations.append(f"{call.name} is not on the allow-list, yet returned "
                              f"{call.result} {call.errno or ''}: {call.line}")
    return AuditReport(violations, unexpected, seen)


# The environments each run is traced in: as given; bare; and without the
# C.UTF-8 locale (LOCPATH pointing nowhere), where names are converted to
# ASCII through iconv.
ENVIRONMENTS = [
    ("as given", None),
    ("bare environment", {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}),
    ("no C.UTF-8 locale", {**os.environ, "LOCPATH": "/nonexistent"}),
]


class Archive(NamedTuple):
    label: str
    path: pathlib.Path
    keys: List[str]    # for `cat`


@unittest.skipIf(SANITIZED, "the audit is of the release program; a sanitizer runtime makes calls of its own")
class SyscallAudit(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.strace = shutil.which("strace")
        if cls.strace is None:
            raise AssertionError("strace is missing: scripts/deps.sh test installs it")
        cls.allowed = allow_list()
        cls.dir = scratch_dir("audit-")
        cls.archives = cls.representative_archives(cls.dir)

    @staticmethod
    def representative_archives(d: pathlib.Path) -> List[Archive]:
        K = hostile.key_of
        made = [
            ("zip-stored-deflated-dir-link", fixtures.build_zip([
                ZipMember(b"dir/", b"", mode=0o040755),
                ZipMember(b"dir/a.txt", b"stored\n", STORED),
                ZipMember(b"dir/b.txt", b"deflated " * 100, DEFLATED),
                ZipMember(b"caf\x82.txt", b"not UTF-8\n", DEFLATED),
                ZipMember(b"link", b"dir/a.txt", mode=0o120777)]),
             [K(b"dir/a.txt"), K(b"dir/b.txt"), K(b"caf\x82.txt"), K(b"missing")]),
            ("zip-bzip2-xz", fixtures.build_zip([
                ZipMember(b"b.bin", b"bzip2 " * 300, fixtures.BZIP2),
                ZipMember(b"x.bin", b"xz " * 300, fixtures.XZ)]),
             [K(b"b.bin"), K(b"x.bin")]),
            ("zip-size-lie", hostile.declared_size_far_larger(), [K(b"deflated.txt")]),
            ("rar4-stored", hostile.rar4_stored(b"plain.txt", b"stored in RAR v4\n"),
             [K(b"plain.txt")]),
            ("rar4-filter-rejected", hostile.rar4_vm_filter_overflow(), [K(b"filtered.bin")]),
            ("rar5-stored", hostile.rar5_stored(b"plain.txt", b"stored in RAR5\n"),
             [K(b"plain.txt")]),
        ]
        if fixtures.have_zstd():
            made.append(("zip-zstd", fixtures.build_zip([ZipMember(b"z.bin", b"zstd " * 300,
                                                                   fixtures.ZSTD)]), [K(b"z.bin")]))
        # Deflated data through ISA-L over several output buffers, with a
        # data descriptor, and a damaged stream ISA-L refuses, which zlib
        # then decodes again from the entry's first byte (a seek back).
        deflated = {case.name: case for case in deflate_fixtures.cases()}
        for name in ("good-level-6", "good-descriptor", "damaged-big-at-500"):
            made.append((f"zip-deflate-{name}", deflate_fixtures.build(deflated[name]),
                         [K(b"data.bin")]))
        archives = []
        for label, data, keys in made:
            path = d / (label + (".rar" if label.startswith("rar") else ".zip"))
            path.write_bytes(data)
            archives.append(Archive(label, path, keys))
        # libarchive's own samples: compressed RAR v4 (LZSS, PPMd, filters),
        # compressed and solid RAR5, ZIP's other methods and encryption.
        samples = [
            "test_read_format_rar.rar", "test_read_format_rar_filter.rar",
            "test_read_format_rar_ppmd_lzss_conversion.rar", "test_read_format_rar_unicode.rar",
            "test_read_format_rar_encryption_data.rar",
            "test_read_format_rar5_compressed.rar", "test_read_format_rar5_solid.rar",
            "test_read_format_rar5_arm.rar", "test_read_format_rar5_win32.rar",
            "test_read_format_zip_lzma.zipx", "test_read_format_zip_ppmd8.zipx",
            "test_read_format_zip_zstd.zipx", "test_read_format_zip_winzip_aes256.zip",
            "test_read_format_zip_filename_cp932.zip", "test_read_format_zip_7075_utf8_paths.zip",
        ]
        try:
            for path in libarchive_samples(samples, d / "libarchive"):
                archives.append(Archive(path.name, path, []))
        except unittest.SkipTest:
            pass
        return archives

    def trace(self, *args, env: Optional[Dict[str, str]] = None,
              stdout=stdout_targets.pipe) -> List[Call]:
        log = self.dir / "trace.log"
        status, _, stderr = stdout_targets.run_to(
            stdout, [self.strace, "-f", "-qq", "-e", "trace=all", "-o", str(log),
                     BIN, *[str(a) for a in args]], env=env)
        self.assertGreaterEqual(status, 0, f"killed by a signal: {args}")
        self.assertNotIn(status, (64,), stderr)
        return parse_strace(log.read_text(errors="replace"))

    def listed_keys(self, archive: Archive) -> List[str]:
        listing = subprocess.run([BIN, "list", str(archive.path)], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, timeout=60).stdout
        keys = [line.split(b"\t")[2].decode() for line in listing.split(b"\n")[:-1]
                if line.startswith(b"F\t")]
        return list(dict.fromkeys(keys))[:3]

    def runs(self):
        for archive in self.archives:
            yield archive, ("list", archive.path)
            yield archive, ("dump", archive.path)
            yield archive, ("stat", archive.path)
            for key in archive.keys or self.listed_keys(archive):
                yield archive, ("cat", archive.path, key)

    def variants(self):
        """Every environment with output to a pipe; every other kind of
        standard output in the environment as given."""
        for variant, env in ENVIRONMENTS:
            yield variant, env, stdout_targets.pipe
        for variant, opener in (("stdout a read-write file", stdout_targets.regular_file(self.dir / "out")),
                                ("stdout /dev/null", stdout_targets.devnull),
                                ("stdout a pseudo-terminal", stdout_targets.terminal)):
            yield variant, None, opener

    def test_every_call_after_confinement_is_allowed_or_an_expected_refusal(self):
        violations, unexpected, seen = [], [], set()
        count = 0
        for archive, args in self.runs():
            for variant, env, stdout in self.variants():
                calls = self.trace(*args, env=env, stdout=stdout)
                report = audit(calls, self.allowed)
                where = f"{args[0]} {archive.path.name} ({variant})"
                violations += [f"{where}: {v}" for v in report.violations]
                unexpected += [f"{where}: {u}" for u in report.unexpected]
                seen.update(report.expected_seen)
                count += 1
        self.assertGreater(count, 20)
        self.assertEqual(violations, [], "\n".join(violations))
        names = sorted({u.split(": ", 1)[1].split(" ", 1)[0] for u in unexpected})
        self.assertEqual(unexpected, [],
                         f"system calls refused by the sandbox that are not expected: {names}\n"
                         + "\n".join(unexpected[:40]))

    def test_the_archive_is_opened_before_confinement(self):
        archive = self.archives[0]
        calls = self.trace("list", archive.path)
        confined_at = next(i for i, c in enumerate(calls) if is_seccomp_install(c))
        opened = [c for c in calls[:confined_at]
                  if c.name in OPENING_CALLS and first_path(c.args) == str(archive.path)]
        self.assertEqual(len(opened), 1, [c.line for c in opened])
        self.assertNotEqual(opened[0].result, "-1")


class AuditOfTraces(unittest.TestCase):
    """The audit itself, on hand-written traces: it must see what it is for."""
    ALLOWED = {"write", "close", "exit_group", "pread64"}
    CONFINE = '100  prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, {len=67, filter=0x5}) = 0'

    def audit_text(self, *lines: str) -> AuditReport:
        return audit(parse_strace("\n".join(lines) + "\n"), self.ALLOWED)

    def test_allowed_calls_and_expected_refusals_pass(self):
        report = self.audit_text(
            '100  openat(AT_FDCWD, "a.zip", O_RDONLY) = 3',
            self.CONFINE,
            '100  pread64(3, "PK\\3\\4 ) = -1 EPERM", 10240, 0) = 119',
            '100  mmap(NULL, 266240, PROT_READ|PROT_WRITE, MAP_PRIVATE|MAP_ANONYMOUS, -1, 0) = 0x7f9',
            '100  openat(AT_FDCWD, "/etc/localtime", O_RDONLY|O_CLOEXEC) = -1 EPERM (Operation not permitted)',
            '100  openat(AT_FDCWD, "/usr/lib/x86_64-linux-gnu/gconv/gconv-modules.cache", O_RDONLY) = -1 EPERM (Operation not permitted)',
            '100  write(1, "F\\t3\\tYQ==\\n", 9) = 9',
            '100  write(2, "archive read failed\\n", 20 <unfinished ...>',
            '100  <... write resumed>) = 20',
            '100  exit_group(0)                     = ?',
            '100  +++ exited with 0 +++')
        self.assertEqual(report.violations, [])
        self.assertEqual(report.unexpected, [])
        self.assertEqual(report.expected_seen, ["openat", "openat"])

    def test_a_new_refused_call_is_named(self):
        report = self.audit_text(self.CONFINE,
                                 '100  sysinfo(0x7ffc) = -1 EPERM (Operation not permitted)',
                                 '100  openat(AT_FDCWD, "/etc/passwd", O_RDONLY) = -1 EPERM (Operation not permitted)')
        self.assertEqual(len(report.unexpected), 2)
        self.assertTrue(report.unexpected[0].startswith("sysinfo"))
        self.assertTrue(report.unexpected[1].startswith("openat"))

    def test_calls_before_confinement_are_not_audited(self):
        report = self.audit_text('100  socket(AF_INET, SOCK_STREAM, 0) = 3', self.CONFINE)
        self.assertEqual(report, AuditReport([], [], []))

    def test_a_call_off_the_list_that_succeeds_is_a_violation(self):
        report = self.audit_text(self.CONFINE, '100  openat(AT_FDCWD, "x", O_RDONLY) = 4',
                                 '100  getuid() = 0')
        self.assertEqual(len(report.violations), 2)

    def test_a_file_mapping_is_a_violation_or_an_unexpected_refusal(self):
        report = self.audit_text(
            self.CONFINE, '100  mmap(NULL, 4096, PROT_READ|PROT_WRITE, MAP_SHARED, 1, 0) = 0x7f0',
            '100  mmap(NULL, 4096, PROT_READ, MAP_PRIVATE, 3, 0) = -1 EPERM (Operation not permitted)')
        self.assertEqual(len(report.violations), 1)
        self.assertEqual(len(report.unexpected), 1)

    def test_a_write_elsewhere_is_a_violation(self):
        report = self.audit_text(self.CONFINE, '100  write(3, "x", 1) = 1')
        self.assertEqual(len(report.violations), 1)

    def test_a_trace_without_confinement_fails(self):
        report = self.audit_text('100  read(0, "", 1) = 0')
        self.assertEqual(report.violations, ["no seccomp prctl in the trace"])

    def test_the_allow_list_is_read_from_the_filter(self):
        allowed = allow_list()
        self.assertIn("pread64", allowed)
        self.assertIn("exit_group", allowed)
        for refused in ("openat", "read", "ioctl", "fcntl", "lseek", "newfstatat", "mmap"):
            self.assertNotIn(refused, allowed)


if __name__ == "__main__":
    unittest.main()
