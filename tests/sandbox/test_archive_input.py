"""Opening an archive path: every refusal has its own message, and the
confinement holds in the real program."""
import os
import re
import resource
import shutil
import socket
import subprocess
import unittest

import fixtures
from quorvane_test import BIN, key, run, scratch_dir


class ArchiveOpening(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_dir("open-")
        d = cls.dir
        (d / "good.zip").write_bytes(fixtures.build_zip([fixtures.ZipMember(b"a.txt", b"abc")]))
        (d / "text.txt").write_text("just some text\n")
        (d / "empty").write_bytes(b"")
        (d / "unreadable.zip").write_bytes(fixtures.empty_zip())
        os.chmod(d / "unreadable.zip", 0)
        os.symlink("good.zip", d / "link.zip")
        (d / "realdir").mkdir()
        (d / "realdir" / "inner.zip").write_bytes((d / "good.zip").read_bytes())
        os.symlink("realdir", d / "linkdir")
        os.mkfifo(d / "fifo")
        import gzip
        (d / "good.zip.gz").write_bytes(gzip.compress((d / "good.zip").read_bytes()))
        cls.socket = socket.socket(socket.AF_UNIX)
        cls.socket.bind(str(d / "sock"))

    @classmethod
    def tearDownClass(cls):
        cls.socket.close()

    def check_both(self, path, list_status, cat_status, message):
        listed = run("list", path, timeout=10)
        self.assertEqual((listed.status, listed.stdout, listed.stderr), (list_status, b"", message))
        fetched = run("cat", path, key(b"a.txt"), timeout=10)
        self.assertEqual((fetched.status, fetched.stdout, fetched.stderr), (cat_status, b"", message))

    def test_refused_paths(self):
        d = self.dir
        cases = [
            ("missing", d / "missing.zip", b"archive open failed\n"),
            ("symbolic link as last component", d / "link.zip", b"archive open failed\n"),
            ("socket", d / "sock", b"archive open failed\n"),
            ("directory", d, b"archive is not a regular file\n"),
            ("device", "/dev/null", b"archive is not a regular file\n"),
            ("fifo without a writer", d / "fifo", b"archive is not a regular file\n"),
            ("plain text", d / "text.txt", b"archive open failed: Unrecognized archive format\n"),
            ("empty file", d / "empty", b"archive open failed: Unrecognized archive format\n"),
            ("compressed as a whole", d / "good.zip.gz",
             b"archive open failed: Unrecognized archive format\n"),
            ("standard input is a link", "/proc/self/fd/0", b"archive open failed\n"),
        ]
        if os.geteuid() != 0:
            cases.append(("unreadable", d / "unreadable.zip", b"archive open failed\n"))
        for what, path, message in cases:
            with self.subTest(what):
                self.check_both(path, 2, 3, message)

    def test_path_through_a_linked_directory_is_accepted(self):
        result = run("list", self.dir / "linkdir" / "inner.zip")
        self.assertEqual((result.status, result.stdout), (0, b"F\t3\tYS50eHQ=\n"))

    def test_relative_path(self):
        result = run("list", "good.zip", cwd=self.dir)
        self.assertEqual(result.status, 0)

    def test_lowered_hard_limit_makes_the_sandbox_unavailable(self):
        def lower_cpu_limit():
            if os.geteuid() == 0:
                os.setgid(65534)
                os.setuid(65534)
            resource.setrlimit(resource.RLIMIT_CPU, (30, 30))
        os.chmod(self.dir, 0o755)
        result = run("list", self.dir / "good.zip", preexec_fn=lower_cpu_limit)
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (2, b"", b"archive sandbox unavailable\n"))
        result = run("cat", self.dir / "good.zip", key(b"a.txt"), preexec_fn=lower_cpu_limit)
        self.assertEqual((result.status, result.stderr), (3, b"archive sandbox unavailable\n"))

    def test_inherited_descriptors_do_not_reach_the_archive_reader(self):
        # Descriptors 5 and 9 are open in the parent and passed on; the tool
        # still works and its listing is unchanged.
        fd5 = os.open("/dev/null", os.O_RDONLY)
        os.dup2(fd5, 9, inheritable=True)
        os.set_inheritable(fd5, True)
        try:
            result = run("list", self.dir / "good.zip", pass_fds=(fd5, 9))
        finally:
            os.close(fd5)
            os.close(9)
        self.assertEqual((result.status, result.stdout), (0, b"F\t3\tYS50eHQ=\n"))


@unittest.skipUnless(shutil.which("strace"), "strace is not installed")
class ConfinementOrder(unittest.TestCase):
    """The real program, traced: what it does from its first descriptor sweep
    to the filter, in order."""

    def test_sweep_open_limits_then_filter(self):
        d = scratch_dir("order-")
        archive = d / "good.zip"
        archive.write_bytes(fixtures.build_zip([fixtures.ZipMember(b"a.txt", b"abc")]))
        trace = d / "trace"
        fd5 = os.open("/dev/null", os.O_RDONLY)
        os.dup2(fd5, 9, inheritable=True)
        os.set_inheritable(fd5, True)
        try:
            proc = subprocess.run(
                ["strace", "-qq", "-o", str(trace), "-e",
                 "trace=close_range,close,openat,open,fstat,newfstatat,ioctl,setrlimit,prlimit64,prctl",
                 BIN, "list", str(archive)],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, pass_fds=(fd5, 9), timeout=60)
        finally:
            os.close(fd5)
            os.close(9)
        self.assertEqual((proc.returncode, proc.stdout), (0, b"F\t3\tYS50eHQ=\n"))
        calls = trace.read_text().splitlines()
        sweep = next(i for i, c in enumerate(calls) if c.startswith("close_range("))
        self.assertRegex(calls[sweep], r"^close_range\(3, 4294967295, 0\)\s+= 0$")
        # Nothing but the locale, its character-set index and the time zone
        # load between the sweep and the archive.
        opened = next(i for i, c in enumerate(calls) if str(archive) in c)
        self.assertRegex(calls[opened], r"O_RDONLY\|O_NONBLOCK\|O_NOFOLLOW\|O_CLOEXEC\) = 3$")
        for between in calls[sweep + 1:opened]:
            self.assertRegex(between, r"^(openat\(.*(locale|gconv|localtime|zoneinfo).*"
                                      r"|newfstatat\(.*|fstat\(.*|close\(\d+\).*)$")
        expected = [
            r"^(newfstatat\(3, \"\", .*AT_EMPTY_PATH\)|fstat\(3, .*\)) += 0$",
            # Standard output's buffering is chosen while it may still be asked.
            r"^ioctl\(1, TCGETS, .*\) += -1 ENOTTY ",
            r"^prlimit64\(0, RLIMIT_AS, \{rlim_cur=524288\*1024, rlim_max=524288\*1024\}, NULL\) = 0$",
            r"^prlimit64\(0, RLIMIT_CPU, \{rlim_cur=75, rlim_max=75\}, NULL\) = 0$",
            r"^prlimit64\(0, RLIMIT_CORE, \{rlim_cur=0, rlim_max=0\}, NULL\) = 0$",
            r"^prlimit64\(0, RLIMIT_NOFILE, \{rlim_cur=8, rlim_max=8\}, NULL\) = 0$",
            r"^prctl\(PR_SET_DUMPABLE, SUID_DUMP_DISABLE\) += 0$",
            r"^prctl\(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0\) += 0$",
            r"^prctl\(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, \{len=67, filter=0x[0-9a-f]+\}\) = 0$",
        ]
        if os.environ.get("QUORVANE_SANITIZER_BUILD") == "1":
            expected.pop(2)
        # The time zone may be read ahead of the limits (its file opened, its
        # descriptor inspected and closed); it changes nothing here.
        after = [c for c in calls[opened + 1:]
                 if not re.search(r"localtime|zoneinfo", c) and not c.startswith("close(")
                 and not re.match(r'newfstatat\((?!3,)\d+, "", ', c)]
        for offset, pattern in enumerate(expected):
            self.assertRegex(after[offset], pattern)
        # From here on nothing is opened.
        for later in after[len(expected):]:
            if later.startswith(("openat(", "open(")):
                self.assertRegex(later, r"= -1 EPERM ")


if __name__ == "__main__":
    unittest.main()
