"""Corpus sweep: the real program, sandbox on, over every ZIP, RAR and RAR5
sample in libarchive's test directory (many deliberately malformed) and over
the hostile fixtures (tests/support/hostile.py): `list`, then `cat` of every
listed F entry, then `dump` and `stat`. Every run must end with a status from the table, print no
sanitizer report, take no signal and finish within its timeout; `stat`
with the status `list` ended with.

Two programs are swept when there are two:
- QUORVANE_BIN, the build's own program. In the release build it runs with
  its full confinement (the 512 MiB address-space limit included).
- QUORVANE_SWEEP_SANITIZED_BIN, the same sources built with AddressSanitizer
  and UndefinedBehaviorSanitizer for the sweep alone (tests/CMakeLists.txt).
  AddressSanitizer reserves terabytes of address space, so that build, like
  every QUORVANE_SANITIZE build, leaves out the address-space limit
  (QUORVANE_SANITIZER_BUILD_NO_AS_LIMIT) and keeps the rest.
In a QUORVANE_SANITIZE build tree QUORVANE_BIN is itself the sanitizer build
(QUORVANE_SANITIZER_BUILD=1) and is swept once."""
import concurrent.futures
import os
import pathlib
import re
import signal
import subprocess
import threading
import unittest
from typing import Dict, List, NamedTuple, Optional, Tuple

import hostile
from quorvane_test import BIN, libarchive_test_dir, scratch_dir, uudecode

SANITIZED_BIN = os.environ.get("QUORVANE_SWEEP_SANITIZED_BIN", "")
PEAK_RSS = os.environ.get("QUORVANE_PEAK_RSS", "")
BIN_IS_SANITIZED = os.environ.get("QUORVANE_SANITIZER_BUILD", "0").lower() in ("1", "on", "true")

LIST_STATUSES = {0, 1, 2, 3, 4, 5, 6}
CAT_STATUSES = {0, 1, 2, 3, 4, 5, 6, 7, 8}
DUMP_STATUSES = {0, 1, 2, 3, 4, 5, 6, 9}
# A sanitizer report ends the run with this status (not in the table).
SANITIZER_EXIT = 99
SANITIZER_REPORT = re.compile(rb"ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|"
                              rb"SUMMARY: (Address|UndefinedBehavior)Sanitizer|==\d+==ERROR")
ARCHIVE_MAGIC = (b"PK\x03\x04", b"PK\x05\x06", b"PK\x07\x08", b"Rar!\x1a\x07")

RUN_TIMEOUT = 60          # seconds for one run over a sample
BOMB_TIMEOUT = 240        # seconds for 2 GiB through `cat` or `dump`
MIB = 1 << 20
# Peak resident memory of any run over a hostile fixture (the release build
# needs under 5 MiB for each, the sanitizer build under 10).
RELEASE_PEAK_LIMIT = 32 * MIB
SANITIZED_PEAK_LIMIT = 96 * MIB
# How much more a 2 GiB entry may need than a 3-byte one, in either build
# (well under 1 MiB is what it takes).
GROWTH_LIMIT = 16 * MIB


class Outcome(NamedTuple):
    status: Optional[int]    # None: killed by the timeout
    stdout: bytes            # up to what was kept
    stdout_length: int
    stderr: bytes
    peak_rss: int            # bytes


def sanitizer_env() -> Dict[str, str]:
    env = dict(os.environ)
    # LeakSanitizer needs calls the sandbox refuses; a report must not be
    # mistaken for a status of the table. In place of the address-space
    # limit the sanitizer build leaves out, one allocation of more than
    # 512 MiB fails (returns NULL) as it would under that limit, instead of
    # ending the run with a report: libarchive asks for sizes it reads from
    # the archive (a RAR5 name length of 2**40 makes it try to read ahead
    # 1 TiB), and handles the failure.
    env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") +
                           ":detect_leaks=0:abort_on_error=0:allocator_may_return_null=1"
                           ":max_allocation_size_mb=512:exitcode=%d" % SANITIZER_EXIT).lstrip(":")
    env["UBSAN_OPTIONS"] = (env.get("UBSAN_OPTIONS", "") +
                            ":halt_on_error=1:print_stacktrace=1:exitcode=%d" % SANITIZER_EXIT).lstrip(":")
    return env


def run_measured(argv: List, timeout: float, keep_stdout: int = 1 << 24,
                 env: Optional[Dict[str, str]] = None) -> Outcome:
    """Runs argv; counts all of standard output and keeps its first
    `keep_stdout` bytes; returns the status (negative: a signal; None: the
    timeout struck), the output and the peak resident memory of the run.

    The peak comes from quorvane_peak_rss (tests/support/peak_rss.cpp),
    which the program is forked from: a child's ru_maxrss also counts the
    process it was forked from, and this Python is far larger than the
    program. Without the helper it is that upper bound."""
    argv = [os.fsencode(a) if not isinstance(a, bytes) else a for a in argv]
    report_read, report_write = os.pipe()
    if PEAK_RSS:
        argv = [os.fsencode(PEAK_RSS), str(report_write).encode()] + argv
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                            pass_fds=(report_write,), start_new_session=True)
    os.close(report_write)
    timed_out = threading.Event()

    def kill():
        timed_out.set()
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    timer = threading.Timer(timeout, kill)
    timer.start()
    err = bytearray()

    def drain_stderr():
        for chunk in iter(lambda: proc.stderr.read(65536), b""):
            if len(err) < 1 << 20:
                err.extend(chunk)

    reader = threading.Thread(target=drain_stderr)
    reader.start()
    kept = bytearray()
    length = 0
    for chunk in iter(lambda: proc.stdout.read(1 << 20), b""):
        length += len(chunk)
        if len(kept) < keep_stdout:
            kept.extend(chunk[:keep_stdout - len(kept)])
    reader.join()
    _, wait_status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(wait_status)
    timer.cancel()
    proc.stdout.close()
    proc.stderr.close()
    with os.fdopen(report_read, "rb") as report_pipe:
        report = report_pipe.read().split()
    status: Optional[int] = proc.returncode
    peak = usage.ru_maxrss
    if PEAK_RSS:
        if proc.returncode != 0 or len(report) != 3:
            status = proc.returncode if timed_out.is_set() else 127
        else:
            status = int(report[1]) if report[0] == b"exit" else -int(report[1])
            peak = int(report[2])
    if timed_out.is_set():
        status = None
    return Outcome(status, bytes(kept), length, bytes(err), peak * 1024)


def listed_lines(stdout: bytes) -> List[Tuple[str, int, str]]:
    """(type, size, key) of each complete listing line; a line that is not
    well-formed raises ValueError."""
    lines = []
    for raw in stdout.split(b"\n")[:-1]:
        letter, size, key = raw.decode("ascii").split("\t")
        if letter not in ("F", "D", "L", "S") or not re.fullmatch(r"[A-Za-z0-9+/]*={0,2}", key):
            raise ValueError(raw)
        lines.append((letter, int(size), key))
    return lines


class Program(NamedTuple):
    label: str
    path: str
    sanitized: bool

    def run(self, *args, timeout: float = RUN_TIMEOUT, keep_stdout: int = 1 << 24) -> Outcome:
        env = sanitizer_env() if self.sanitized else None
        return run_measured([self.path, *args], timeout, keep_stdout, env)


def programs() -> List[Program]:
    found = [Program("sanitizer build" if BIN_IS_SANITIZED else "release build", BIN,
                     BIN_IS_SANITIZED)]
    if SANITIZED_BIN and not BIN_IS_SANITIZED:
        found.append(Program("sanitizer build", SANITIZED_BIN, True))
    return found


def problem_of(program: Program, what: str, outcome: Outcome, statuses) -> Optional[str]:
    """Why the run is not acceptable, or None."""
    if outcome.status is None:
        return f"{program.label}: {what}: no end within the timeout (a hang)"
    if SANITIZER_REPORT.search(outcome.stderr):
        report = outcome.stderr.decode("utf-8", "replace")[-3000:]
        return f"{program.label}: {what}: sanitizer report (status {outcome.status}):\n{report}"
    if outcome.status < 0:
        return f"{program.label}: {what}: killed by {signal.Signals(-outcome.status).name}"
    if outcome.status not in statuses:
        return (f"{program.label}: {what}: status {outcome.status} is not in the table; "
                f"stderr {outcome.stderr[-500:]!r}")
    return None


def sweep_one(program: Program, path: pathlib.Path, max_cats: int = 64) -> List[str]:
    """`list`, then `cat` of every distinct listed F key (up to max_cats),
    then `dump` and `stat`."""
    problems = []
    listed = program.run("list", path)
    problem = problem_of(program, f"list {path.name}", listed, LIST_STATUSES)
    if problem:
        return [problem]
    try:
        lines = listed_lines(listed.stdout)
    except ValueError as error:
        return [f"{program.label}: list {path.name}: malformed listing line {error}"]
    keys = list(dict.fromkeys(key for letter, _, key in lines if letter == "F"))
    for key in keys[:max_cats]:
        fetched = program.run("cat", path, key, keep_stdout=0)
        problem = problem_of(program, f"cat {path.name} {key[:40]}", fetched, CAT_STATUSES)
        if problem:
            problems.append(problem + PATCH_HINT.get(path.name, ""))
    dumped = program.run("dump", path, keep_stdout=0)
    problem = problem_of(program, f"dump {path.name}", dumped, DUMP_STATUSES)
    if problem:
        problems.append(problem + PATCH_HINT.get(path.name, ""))
    described = program.run("stat", path, keep_stdout=0)
    problem = problem_of(program, f"stat {path.name}", described, LIST_STATUSES)
    if problem:
        problems.append(problem + PATCH_HINT.get(path.name, ""))
    elif described.status != listed.status:
        problems.append(f"{program.label}: stat {path.name}: status {described.status}, "
                        f"where list ends with {listed.status}")
    return problems


# What the failure of a fixture most likely means.
PATCH_HINT = {
    "rar4-vm-filter-overflow.rar":
        "\n(the RAR v4 filter overflow: the linked libarchive lacks "
        "scripts/libarchive-patches/0001-rar-vm-filter-block-fits-vm-memory.patch; a prefix of "
        "your own (QUORVANE_LIBARCHIVE_PREFIX) may)",
}


def libarchive_sweep_samples(into: pathlib.Path) -> List[pathlib.Path]:
    """Every ZIP, RAR and RAR5 sample of libarchive's tests, decoded: the
    ones holding a ZIP or RAR signature anywhere (self-extracting ones
    included), and the split RAR pieces that carry none."""
    test_dir = libarchive_test_dir()
    if test_dir is None:
        raise unittest.SkipTest("libarchive's source tree is not available")
    into.mkdir(parents=True, exist_ok=True)
    paths = []
    for uu in sorted(test_dir.glob("*.uu")):
        try:
            data = uudecode(uu.read_bytes())
        except (StopIteration, ValueError):
            continue
        name = uu.name[:-3]
        if any(m in data for m in ARCHIVE_MAGIC) or "rar" in name.lower():
            target = into / name
            target.write_bytes(data)
            paths.append(target)
    return paths


# Every hostile fixture: the list status, how many lines, for some keys the
# cat status (with a piece of its message), and the dump status. Both builds
# must agree.
BOMB_SIZE = 2 << 30
KEY = hostile.key_of
HOSTILE_EXPECTED = {
    "deflate-bomb.zip": (0, 1, {KEY(b"zeros.bin"): (0, b"")}, 0),
    # 20000 records of one local entry: every byte is read once, or refused.
    "overlapping-entries.zip": (6, 0, {KEY(b"shared.txt"): (6, b"entries overlap")}, 6),
    "declared-size-far-larger.zip": (0, 2, {
        KEY(b"stored.txt"): (6, b"ZIP uncompressed data is wrong size"),
        KEY(b"deflated.txt"): (6, b"ZIP uncompressed data is wrong size")}, 9),
    # RAR readers end the data where it ends; `cat` tells it from the whole entry.
    "rar4-declared-size-far-larger.rar": (0, 1, {
        KEY(b"big.txt"): (6, b"entry data does not match its declared size")}, 9),
    "rar5-declared-size-far-larger.rar": (0, 1, {
        KEY(b"big.txt"): (6, b"entry data does not match its declared size")}, 9),
    # Cut short, or no central directory at all: only readers that walk
    # local headers would see entries; refused whole.
    "truncated.zip": (6, 0, {KEY(b"first.txt"): (6, b"no end of central directory record"),
                             KEY(b"second.txt"): (6, b"no end of central directory record")}, 6),
    # More entries declared than the central directory holds.
    "maximal-entry-count.zip": (6, 0, {KEY(b"only.txt"): (6, b"does not match its end record")}, 6),
    "maximal-entry-count-zip64.zip": (6, 0, {KEY(b"only.txt"): (6, b"does not match its end record")}, 6),
    "many-tiny-entries.zip": (6, 0, {KEY(b"A"): (6, b"no end of central directory record"),
                                     KEY(b"Z"): (6, b"no end of central directory record")}, 6),
    "name-length-65535.zip": (0, 1, {KEY(b"n" * 65535): (0, b"")}, 0),
    # The empty name has the empty key, which `cat` refuses.
    "name-length-zero.zip": (0, 1, {"": (2, b"invalid entry key")}, 0),
    "name-past-end-of-file.zip": (6, 0, {}, 6),
    "central-name-past-directory.zip": (6, 0, {}, 6),
    "rar4-stored.rar": (0, 1, {KEY(b"plain.txt"): (0, b"")}, 0),
    # Our libarchive patch: the filter block does not fit the VM memory.
    "rar4-vm-filter-overflow.rar": (0, 1, {KEY(b"filtered.bin"): (6, b"Bad RAR file data")}, 9),
    "rar4-name-length-65535.rar": (6, 0, {}, 6),
    "rar5-stored.rar": (0, 1, {KEY(b"plain.txt"): (0, b"")}, 0),
    # A name that cannot be read ahead: the archive is cut short there.
    "rar5-name-length-huge.rar": (6, 0, {}, 6),
    "rar5-name-too-long.rar": (6, 0, {}, 6),
}


class CorpusSweep(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.programs = programs()
        cls.dir = scratch_dir("sweep-")
        cls.hostile = {}
        for name, data in hostile.hostile_fixtures(bomb_size=BOMB_SIZE):
            path = cls.dir / "hostile" / name
            path.parent.mkdir(exist_ok=True)
            path.write_bytes(data)
            cls.hostile[name] = path

    def sweep(self, paths: List[pathlib.Path]):
        jobs = [(program, path) for program in self.programs for path in paths]
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
            results = list(pool.map(lambda job: sweep_one(*job), jobs))
        problems = [p for result in results for p in result]
        self.assertEqual(problems, [], "\n\n".join(problems))

    def test_every_libarchive_zip_rar_and_rar5_sample(self):
        samples = libarchive_sweep_samples(self.dir / "libarchive")
        # Debian's 3.7.4 has some 150: a much smaller number means the
        # selection went wrong.
        self.assertGreater(len(samples), 120)
        self.sweep(samples)

    def test_every_hostile_fixture(self):
        self.assertEqual(set(self.hostile), set(HOSTILE_EXPECTED))
        self.sweep([p for name, p in sorted(self.hostile.items()) if name != "deflate-bomb.zip"])

    def test_hostile_fixtures_get_their_statuses_in_bounded_memory(self):
        for program in self.programs:
            for name, (list_status, line_count, cats, dump_status) in HOSTILE_EXPECTED.items():
                if name == "deflate-bomb.zip":
                    continue  # below, counted
                path = self.hostile[name]
                with self.subTest(program=program.label, fixture=name):
                    listed = program.run("list", path)
                    self.assertIsNone(problem_of(program, "list", listed, LIST_STATUSES))
                    self.assertEqual(listed.status, list_status, listed.stderr)
                    self.assertEqual(len(listed_lines(listed.stdout)), line_count)
                    self.check_peak(program, listed)
                    for key, (cat_status, message) in cats.items():
                        fetched = program.run("cat", path, key)
                        problem = problem_of(program, "cat", fetched, CAT_STATUSES)
                        self.assertIsNone(problem, PATCH_HINT.get(name, ""))
                        self.assertEqual(fetched.status, cat_status, fetched.stderr)
                        self.assertIn(message, fetched.stderr)
                        self.check_peak(program, fetched)
                    dumped = program.run("dump", path)
                    self.assertIsNone(problem_of(program, "dump", dumped, DUMP_STATUSES),
                                      PATCH_HINT.get(name, ""))
                    self.assertEqual(dumped.status, dump_status, dumped.stderr)
                    first_line = listed.stdout.split(b"\n", 1)[0] + b"\n" if listed.stdout else b""
                    self.assertTrue(dumped.stdout.startswith(first_line))
                    self.check_peak(program, dumped)
                    described = program.run("stat", path)
                    self.assertIsNone(problem_of(program, "stat", described, LIST_STATUSES))
                    self.assertEqual((described.status, described.stdout.count(b"\n")),
                                     (list_status, line_count), described.stderr)
                    self.check_peak(program, described)

    def check_peak(self, program: Program, outcome: Outcome):
        if not PEAK_RSS:
            return  # only an upper bound: this Python's own size
        limit = SANITIZED_PEAK_LIMIT if program.sanitized else RELEASE_PEAK_LIMIT
        self.assertLess(outcome.peak_rss, limit)

    def test_deflate_bomb_through_cat_is_counted_in_bounded_memory(self):
        small = self.dir / "small.zip"
        small.write_bytes(hostile.deflate_bomb(3, b"zeros.bin"))
        bomb = self.hostile["deflate-bomb.zip"]
        for program in self.programs:
            with self.subTest(program=program.label):
                listed = program.run("list", bomb)
                self.assertEqual((listed.status, listed.stdout),
                                 (0, b"F\t%d\t%s\n" % (BOMB_SIZE, KEY(b"zeros.bin").encode())))
                baseline = program.run("cat", small, KEY(b"zeros.bin"))
                self.assertEqual((baseline.status, baseline.stdout), (0, bytes(3)))
                fetched = program.run("cat", bomb, KEY(b"zeros.bin"), timeout=BOMB_TIMEOUT,
                                      keep_stdout=0)
                self.assertIsNone(problem_of(program, "cat bomb", fetched, CAT_STATUSES))
                self.assertEqual((fetched.status, fetched.stdout_length, fetched.stderr),
                                 (0, BOMB_SIZE, b""))
                if PEAK_RSS:
                    self.assertLess(fetched.peak_rss - baseline.peak_rss, GROWTH_LIMIT,
                                    f"peak {fetched.peak_rss} against {baseline.peak_rss} for 3 bytes")
                self.check_peak(program, fetched)

    def test_deflate_bomb_through_dump_is_counted_in_bounded_memory(self):
        small = self.dir / "small.zip"
        small.write_bytes(hostile.deflate_bomb(3, b"zeros.bin"))
        bomb = self.hostile["deflate-bomb.zip"]
        line = b"F\t%d\t%s\n" % (BOMB_SIZE, KEY(b"zeros.bin").encode())
        chunk_line = b"65536\n"
        # The line, every chunk full and framed, and the closing line.
        framed = len(line) + BOMB_SIZE // 65536 * (len(chunk_line) + 65536) + len(b"0\n")
        for program in self.programs:
            with self.subTest(program=program.label):
                baseline = program.run("dump", small)
                self.assertEqual((baseline.status, baseline.stdout),
                                 (0, b"F\t3\t%s\n3\n\0\0\0" % KEY(b"zeros.bin").encode() + b"0\n"))
                dumped = program.run("dump", bomb, timeout=BOMB_TIMEOUT, keep_stdout=64)
                self.assertIsNone(problem_of(program, "dump bomb", dumped, DUMP_STATUSES))
                self.assertEqual((dumped.status, dumped.stdout_length, dumped.stderr), (0, framed, b""))
                self.assertTrue(dumped.stdout.startswith(line + chunk_line + bytes(64 - len(line) - 6)))
                if PEAK_RSS:
                    self.assertLess(dumped.peak_rss - baseline.peak_rss, GROWTH_LIMIT,
                                    f"peak {dumped.peak_rss} against {baseline.peak_rss} for 3 bytes")
                self.check_peak(program, dumped)

    def test_the_sanitizer_build_is_instrumented(self):
        # A sweep of an uninstrumented program by mistake would prove little.
        sanitized = [p for p in self.programs if p.sanitized]
        if not sanitized:
            self.skipTest("no sanitizer build to sweep")
        for program in sanitized:
            symbols = subprocess.run(["nm", program.path], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, check=True).stdout
            self.assertIn(b"__asan_report", symbols)
            self.assertIn(b"__ubsan_handle", symbols)

if __name__ == "__main__":
    unittest.main()
