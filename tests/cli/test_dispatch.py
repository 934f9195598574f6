"""Command dispatch: argument count first, then the exact command word."""
import os
import re
import subprocess
import unittest

from quorvane_test import BIN, run

USAGE = "Usage: {} list <archive> | cat <archive> <base64-entry> | dump <archive> | stat <archive> | version\n"


class Dispatch(unittest.TestCase):
    def test_version_line(self):
        result = run("version")
        self.assertEqual(result.status, 0)
        self.assertEqual(result.stderr, b"")
        self.assertRegex(result.stdout.decode(),
                         r"\Aquorvane 1\.4\.0 libarchive 3\.7\.\d+ sandbox=seccomp\n\Z")

    def test_pinned_library_version(self):
        # Every build links the pinned release.
        self.assertEqual(run("version").stdout, b"quorvane 1.4.0 libarchive 3.7.4 sandbox=seccomp\n")

    def test_malformed_command_lines_print_usage(self):
        cases = [
            [],
            ["version", "extra"],
            ["versions"],
            ["Version"],
            ["list"],
            ["list", "a.zip", "extra"],
            ["List", "a.zip"],
            ["cat", "a.zip"],
            ["cat", "a.zip", "QQ==", "extra"],
            ["cat a.zip QQ=="],
            ["cat ", "a.zip", "QQ=="],
            ["--help"],
            ["-h"],
            ["version", "list", "cat", "x"],
            [""],
            ["list", "a.zip", "QQ=="],   # three arguments, but not cat
            ["cat", "QQ=="],             # two arguments, but not list
            ["dump"],
            ["dump", "a.zip", "extra"],
            ["dump", "a.zip", "QQ=="],   # three arguments, but not cat
            ["Dump", "a.zip"],
            ["DUMP", "a.zip"],
            ["dump ", "a.zip"],
            ["dumps", "a.zip"],
            ["dump a.zip"],
            ["version", "dump"],
            ["stat"],
            ["stat", "a.zip", "extra"],
            ["Stat", "a.zip"],
            ["stat ", "a.zip"],
            ["stats", "a.zip"],
            ["stat a.zip"],
            ["version", "stat"],
        ]
        for argv in cases:
            with self.subTest(argv=argv):
                result = run(*argv)
                self.assertEqual(result.status, 64)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr, USAGE.format(BIN).encode())

    def test_each_archive_command_is_dispatched(self):
        # A missing archive reaches the command: its own status, not usage.
        cases = [
            (["list", "missing.zip"], 2),
            (["cat", "missing.zip", "QQ=="], 3),
            (["dump", "missing.zip"], 2),
            (["stat", "missing.zip"], 2),
        ]
        for argv, status in cases:
            with self.subTest(argv=argv):
                self.assertEqual(run(*argv), (status, b"", b"archive open failed\n"))

    def test_usage_names_the_invocation_name(self):
        proc = subprocess.run(["some-name"], executable=BIN, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
        self.assertEqual(proc.returncode, 64)
        self.assertEqual(proc.stderr, USAGE.format("some-name").encode())

    def test_usage_without_an_invocation_name(self):
        # execve with an empty argument vector: argc is 0 (Linux then passes
        # an empty argv[0]); an empty name is no name either.
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        read_fd, write_fd = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.dup2(write_fd, 2)
            os.close(read_fd)
            argv = (ctypes.c_char_p * 1)(None)
            envp = (ctypes.c_char_p * 1)(None)
            libc.execve(os.fsencode(BIN), argv, envp)
            os._exit(99)
        os.close(write_fd)
        with os.fdopen(read_fd, "rb") as pipe:
            stderr = pipe.read()
        _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 64)
        self.assertEqual(stderr, USAGE.format("quorvane").encode())

    def test_no_command_reads_the_environment(self):
        for env in ({"LANG": "de_DE.UTF-8", "LC_ALL": "tr_TR.UTF-8"}, {}):
            with self.subTest(env=env):
                result = run("version", env=env)
                self.assertEqual(result.status, 0)
                self.assertTrue(re.match(rb"quorvane 1\.4\.0 ", result.stdout))


if __name__ == "__main__":
    unittest.main()
