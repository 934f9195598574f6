"""The Node.js client (clients/node) against the program: every entry its
dump reader (quorvane-dump.js) reads holds `cat`'s bytes, an entry that fails
carries `cat`'s message, and output that breaks the framing is an error, not
a shorter archive; statEntries gives what `stat` prints, or an error; the library streams a 1 GiB entry in bounded memory,
reading only as fast as its caller, keeps to its timeout and byte limit, and
packs with npm into a package that works where it is unpacked."""
import base64
import json
import os
import pathlib
import random
import shutil
import stat
import subprocess
import tarfile
import unittest
import zipfile

import rar_blocks
from fixtures import FLAG_ENCRYPTED, ZipMember, build_zip, deflated_zeros_zip
from quorvane_test import BIN, project_version, run, scratch_dir
from rar_blocks import RarEntry

CLIENT_DIR = pathlib.Path(__file__).resolve().parents[1]
READER = CLIENT_DIR / "quorvane-dump.js"
LIBRARY = CLIENT_DIR / "index.js"
NODE = shutil.which("node") or shutil.which("nodejs")
NPM = shutil.which("npm")
SOURCE_DIR = CLIENT_DIR.parents[1]
GIB = 1 << 30
MIB = 1 << 20

# Runs an async function body with `q` the library, `BIN` the program and
# `out(value)` printing a JSON line; what it throws is printed as the last
# line, {"thrown": class name, ...}.
PRELUDE = """
const q = require(process.env.QUORVANE_NODE_LIBRARY);
const BIN = process.env.QUORVANE_BIN;
const out = (value) => process.stdout.write(JSON.stringify(value) + '\\n');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
(async () => {
%s
})().catch((e) => {
  out({ thrown: e.name, message: e.message, status: e.status ?? null, signal: e.signal ?? null,
        toolMessage: e.toolMessage ?? null, limit: e.limit ?? null });
});
"""


def node_script(body: str, library=LIBRARY, cwd=None, timeout=300) -> list:
    """The JSON lines that `body` prints (see PRELUDE)."""
    env = dict(os.environ, QUORVANE_NODE_LIBRARY=str(library), QUORVANE_BIN=str(BIN))
    proc = subprocess.run([NODE, "-e", PRELUDE % body], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=env, cwd=cwd, timeout=timeout)
    if proc.returncode != 0 or proc.stderr:
        raise AssertionError(f"node: status {proc.returncode}: {proc.stderr.decode()}")
    return [json.loads(line) for line in proc.stdout.splitlines()]


def alive(pid: int) -> bool:
    """Whether the process runs (a zombie does not)."""
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().split(") ")[1][0] != "Z"
    except (OSError, IndexError):
        return False


def read_with_node(archive, *options, binary=BIN):
    proc = subprocess.run([NODE, str(READER), "--binary", str(binary), *options, str(archive)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    # Entries are written as they come: after a failure, the last line may
    # be cut short, so only a whole run's output is parsed.
    entries = [json.loads(line) for line in proc.stdout.splitlines()] if proc.returncode in (0, 9) else None
    return proc.returncode, entries, proc.stderr


@unittest.skipIf(NODE is None, "Node.js is not installed")
class NodeDumpReader(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_dir("node-dump-")
        big = random.Random(3).randbytes(200_000)  # four chunks, the last short
        with zipfile.ZipFile(cls.dir / "mixed.zip", "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("docs/", b"")
            z.writestr("docs/a.txt", b"alpha\n" * 100)
            z.writestr("big.bin", big)
            z.writestr("empty", b"")
            z.writestr("tab\there\nnewline", b"odd name\n")
        (cls.dir / "locked.zip").write_bytes(build_zip([
            ZipMember(b"plain.txt", b"readable\n"), ZipMember(b"secret.txt", b"x", flags=FLAG_ENCRYPTED)]))
        (cls.dir / "stored.rar").write_bytes(rar_blocks.rar5_stored([
            RarEntry(b"one.txt", b"first\n"), RarEntry(b"two.bin", bytes(range(256)) * 300)]))

    def test_entries_hold_what_cat_gives(self):
        for name, status in (("mixed.zip", 0), ("locked.zip", 9), ("stored.rar", 0)):
            with self.subTest(name):
                archive = self.dir / name
                code, entries, stderr = read_with_node(archive)
                self.assertEqual((code, stderr), (status, b""))
                listed = run("list", archive).stdout.decode().splitlines()
                self.assertEqual([f"{e['type']}\t{e['size']}\t{e['key']}" for e in entries], listed)
                for entry in entries:
                    if entry["type"] != "F":
                        self.assertIsNone(entry["data"])
                        continue
                    fetched = run("cat", archive, entry["key"])
                    if entry["error"] is None:
                        self.assertEqual((fetched.status, base64.b64decode(entry["data"])), (0, fetched.stdout))
                    else:
                        self.assertEqual(fetched.status, 6)
                        self.assertEqual(fetched.stderr.decode(), f"archive read failed: {entry['error']}\n")

    def test_failures_are_errors(self):
        self.assertEqual(read_with_node(self.dir / "missing.zip")[0], 1)
        fake = self.dir / "fake-quorvane"
        # The same entry whole, then broken in each way.
        whole = b"F\t3\tYWJj\n3\nabc0\n"
        self.assertEqual(self.read_fake(fake, whole)[:2], (0, [{"type": "F", "size": 3, "key": "YWJj",
                                                                "data": "YWJj", "error": None}]))
        for output in (b"F\t3\tYWJj\n3\nab",             # cut inside a chunk
                       b"F\t3\tYWJj\n3\nabc",            # cut before its closing line
                       b"F\t3\tYWJj\n03\nabc0\n",          # a length with a leading zero
                       b"X\t0\tYQ==\n"):                  # not an entry line
            with self.subTest(output=output):
                code, _, stderr = self.read_fake(fake, output)
                self.assertEqual(code, 1, stderr)
                self.assertNotEqual(stderr, b"")

    def test_options_of_the_command(self):
        archive = self.dir / "mixed.zip"
        code, _, stderr = read_with_node(archive, "--max-bytes", "1000")
        self.assertEqual((code, stderr.decode()),
                         (1, f"quorvane-dump.js: {archive}: more than 1000 bytes of entry data\n"))
        code, entries, _ = read_with_node(archive, "--max-bytes", str(600 + 200_000 + 9), "--timeout", "60000")
        self.assertEqual((code, len(entries)), (0, 5))
        code, _, stderr = read_with_node(archive, "--timeout")
        self.assertEqual((code, stderr), (64, b"usage: quorvane-dump.js [--binary PATH] [--timeout MS] "
                                              b"[--max-bytes N] ARCHIVE\n"))

    def read_fake(self, fake, output):
        """The reader over a stand-in program that prints `output` and exits 0."""
        write_fake(fake, output)
        return read_with_node(self.dir / "any.zip", binary=fake)


def write_fake(path: pathlib.Path, output: bytes, status: int = 0, sleep: float = 0,
               kill_with: int = 0) -> pathlib.Path:
    """A stand-in program that writes its pid to PATH.pid, prints `output`,
    then sleeps, and exits with `status` or kills itself with `kill_with`."""
    path.write_text(f"""#!/usr/bin/env python3
import os, sys, time
open({str(path) + ".pid"!r}, "w").write(str(os.getpid()))
sys.stdout.buffer.write({output!r}); sys.stdout.flush()
time.sleep({sleep!r})
if {kill_with!r}:
    os.kill(os.getpid(), {kill_with!r})
sys.exit({status!r})
""")
    path.chmod(0o755)
    return path


@unittest.skipIf(NODE is None, "Node.js is not installed")
class NodeStreaming(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_dir("node-stream-")
        cls.zeros = cls.dir / "zeros-1g.zip"
        cls.zeros.write_bytes(deflated_zeros_zip(b"zeros", GIB))
        with zipfile.ZipFile(cls.dir / "mixed.zip", "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("a.txt", b"alpha\n" * 1000)
            z.writestr("b.bin", bytes(range(256)) * 1000)
            z.writestr("c/", b"")
        (cls.dir / "locked.zip").write_bytes(build_zip([
            ZipMember(b"plain.txt", b"readable\n"), ZipMember(b"secret.txt", b"x", flags=FLAG_ENCRYPTED)]))

    def test_a_1_gib_entry_in_bounded_memory(self):
        """Every chunk of 1 GiB of zeros, and the node process never holds
        more than a few MiB of it: not while it reads, nor while it stops for
        a while after the first chunk (the tool then waits on a full pipe)."""
        (result,) = node_script(f"""
  const zero = Buffer.alloc(65536);
  let bytes = 0, chunks = 0, largest = 0, wrong = 0, growth = null;
  for await (const entry of q.dump({str(self.zeros)!r}, {{ binary: BIN }})) {{
    for await (const chunk of entry.chunks()) {{
      if (chunks === 0) {{
        const before = process.memoryUsage().rss;
        await sleep(1000);  // the tool writes some 300 MiB a second when let
        growth = process.memoryUsage().rss - before;
      }}
      if (!chunk.equals(zero.subarray(0, chunk.length))) wrong++;
      bytes += chunk.length; chunks++; largest = Math.max(largest, chunk.length);
    }}
  }}
  out({{ bytes, chunks, largest, wrong, growth, peak: process.resourceUsage().maxRSS * 1024 }});
""")
        self.assertEqual((result["bytes"], result["wrong"], result["largest"]), (GIB, 0, 65536))
        self.assertEqual(result["chunks"], GIB // 65536)
        self.assertLess(result["growth"], 16 * MIB, result)
        self.assertLess(result["peak"], 160 * MIB, result)

    def test_entries_and_their_data(self):
        """Data left unread is skipped, an entry's failure comes after its
        data, and stream() gives what chunks() does."""
        results = node_script(f"""
  for (const name of ['mixed.zip', 'locked.zip']) {{
    const dump = q.dump(require('node:path').join({str(self.dir)!r}, name), {{ binary: BIN }});
    const seen = [];
    for await (const entry of dump) {{
      let data = null, error = null;
      if (entry.name.toString() === 'b.bin') {{
        for await (const chunk of entry.chunks()) break;  // one chunk, then on
      }} else if (entry.type === 'F') {{
        const parts = [];
        try {{ for await (const chunk of entry.stream()) parts.push(chunk); }}
        catch (e) {{ error = [e.name, e.reason, e.encrypted, e.entry === entry, e.message]; }}
        data = Buffer.concat(parts).toString('base64');
      }}
      seen.push({{ type: entry.type, size: entry.size, name: entry.name.toString(), data, error }});
    }}
    out({{ seen, status: dump.status, failed: dump.failed.map((e) => e.name.toString()) }});
  }}
  // Data the dump moved past cannot be read afterwards.
  const entries = [];
  for await (const entry of q.dump({str(self.dir / "mixed.zip")!r}, {{ binary: BIN }})) entries.push(entry);
  try {{ for await (const chunk of entries[0].chunks()); out('read'); }} catch (e) {{ out(e.message); }}
""")
        mixed, locked, moved = results
        self.assertEqual(mixed["seen"], [
            {"type": "F", "size": 6000, "name": "a.txt", "data": base64.b64encode(b"alpha\n" * 1000).decode(),
             "error": None},
            {"type": "F", "size": 256000, "name": "b.bin", "data": None, "error": None},
            {"type": "D", "size": 0, "name": "c/", "data": None, "error": None},
        ])
        self.assertEqual((mixed["status"], mixed["failed"]), (0, []))
        secret = locked["seen"][1]
        self.assertEqual(secret["error"][:4], ["EntryDataError", "entry is encrypted", True, True])
        self.assertEqual(secret["error"][4],
                         f"{self.dir / 'locked.zip'}: secret.txt: archive read failed: entry is encrypted")
        self.assertEqual((locked["status"], locked["failed"]), (9, ["secret.txt"]))
        self.assertEqual(moved, "the dump has moved past this entry's data")

    def test_timeout_and_byte_limit(self):
        slow = write_fake(self.dir / "slow-quorvane", b"F\t3\tYWJj\n3\nabc0\n", sleep=60)
        (timed_out, consumer, limited, exact) = node_script(f"""
  for (const [archive, options, pause] of [
      ['any.zip', {{ binary: {str(slow)!r}, timeout: 2000 }}, 0],       // a tool that hangs
      [{str(self.zeros)!r}, {{ binary: BIN, timeout: 500 }}, 10],        // a caller that takes its time
      [{str(self.zeros)!r}, {{ binary: BIN, maxBytes: 10 * 65536 + 1 }}, 0],
      [{str(self.dir / "mixed.zip")!r}, {{ binary: BIN, maxBytes: 262000 }}, 0]]) {{
    const dump = q.dump(archive, options);
    let bytes = 0;
    try {{
      for await (const entry of dump) for await (const chunk of entry.chunks()) {{
        bytes += chunk.length;
        if (pause) await sleep(pause);
      }}
      out({{ bytes, status: dump.status }});
    }} catch (e) {{
      out({{ bytes, thrown: e.name, message: e.message, signal: dump.signal, limit: e.limit ?? null }});
    }}
  }}
""")
        self.assertEqual((timed_out["thrown"], timed_out["bytes"]), ("TimeoutError", 3))
        self.assertEqual(timed_out["message"], "any.zip: no result within 2000 ms")
        self.assertFalse(alive(int(pathlib.Path(str(slow) + ".pid").read_text())))
        self.assertEqual((consumer["thrown"], consumer["signal"]), ("TimeoutError", "SIGKILL"))
        self.assertLess(consumer["bytes"], GIB)
        self.assertEqual((limited["thrown"], limited["bytes"], limited["limit"], limited["signal"]),
                         ("ByteLimitError", 10 * 65536, 10 * 65536 + 1, "SIGKILL"))
        self.assertEqual(exact, {"bytes": 262000, "status": 0})

    def test_stopping_early_kills_the_tool(self):
        (stopped,) = node_script(f"""
  const dump = q.dump({str(self.zeros)!r}, {{ binary: BIN }});
  for await (const entry of dump) {{ for await (const chunk of entry.chunks()) break; break; }}
  out({{ status: dump.status, signal: dump.signal }});
""")
        self.assertEqual(stopped, {"status": None, "signal": "SIGKILL"})

    def test_failures_are_errors_naming_the_archive(self):
        fakes = self.dir / "fakes"
        fakes.mkdir(exist_ok=True)
        cases = [
            # (program, archive, class, status, signal, message)
            (fakes / "no-such-program", "a.zip", "ProgramNotFoundError", None, None,
             f"a.zip: cannot run the quorvane program \"{fakes / 'no-such-program'}\": ENOENT "
             "(name it with the binary option or QUORVANE_BINARY)"),
            (BIN, str(self.dir / "missing.zip"), "StatusError", 2, None,
             f"{self.dir / 'missing.zip'}: archive open failed (status 2)"),
            (write_fake(fakes / "cut", b"F\t3\tYWJj\n3\nab"), "a.zip", "MalformedOutputError", 0, None,
             'a.zip: dump output: output ends inside a chunk of "YWJj": "3"'),
            (write_fake(fakes / "bad-line", b"F\t3\tYWJ\n"), "a.zip", "MalformedOutputError", None, None,
             'a.zip: dump output: not a listing line: "F\\t3\\tYWJ"'),
            (write_fake(fakes / "cut-by-cpu", b"F\t3\tYWJj\n3\nab", kill_with=24), "a.zip", "StatusError",
             None, "SIGXCPU", "a.zip: quorvane dump ended with killed by SIGXCPU"),
            (write_fake(fakes / "odd-status", b"", status=7), "a.zip", "StatusError", 7, None,
             "a.zip: quorvane dump ended with status 7"),
            (write_fake(fakes / "nine-whole", b"F\t3\tYWJj\n3\nabc0\n", status=9), "a.zip",
             "MalformedOutputError", 9, None, "a.zip: status 9 after 0 entries whose data failed"),
        ]
        for program, archive, error, status, signal, message in cases:
            with self.subTest(program=program.name if hasattr(program, "name") else program):
                (result,) = node_script(f"""
  for await (const entry of q.dump({archive!r}, {{ binary: {str(program)!r} }}))
    for await (const chunk of entry.chunks());
  out('no error');
""")
                self.assertEqual((result["thrown"], result["status"], result["signal"], result["message"]),
                                 (error, status, signal, message))
                self.assertTrue(result["message"].startswith(archive + ": "))

    def test_the_program_from_the_environment(self):
        fake = write_fake(self.dir / "env-quorvane", b"D\t0\tQS8=\n")
        (names,) = node_script(f"""
  process.env.QUORVANE_BINARY = {str(fake)!r};
  const names = [];
  for await (const entry of q.dump('a.zip')) names.push(entry.name.toString());
  out(names);
""")
        self.assertEqual(names, ["A/"])


@unittest.skipIf(NODE is None, "Node.js is not installed")
class NodeStat(unittest.TestCase):
    """statEntries: the descriptions `quorvane stat` prints, parsed strictly,
    with dump()'s timeout, limit and failures."""

    @classmethod
    def setUpClass(cls):
        cls.dir = scratch_dir("node-stat-")
        (cls.dir / "mixed.zip").write_bytes(build_zip([
            ZipMember(b"docs/", mode=stat.S_IFDIR | 0o755),
            ZipMember(b"docs/a.txt", b"alpha\n" * 100, method=8, mode=stat.S_IFREG | 0o644),
            ZipMember(b"link", b"docs/a.txt", mode=stat.S_IFLNK | 0o777),
            ZipMember(b"tab\there", b"dos"),
            ZipMember(b"secret.txt", b"x", flags=FLAG_ENCRYPTED)]))

    def test_descriptions_are_the_programs(self):
        archive = self.dir / "mixed.zip"
        (entries,) = node_script(f"""
  const entries = await q.statEntries({str(archive)!r}, {{ binary: BIN }});
  out(entries.map((e) => ({{ ...e, name: e.name.toString('base64'),
                            link: e.link === null ? null : e.link.toString('base64') }})));
""")
        printed = [json.loads(line) for line in run("stat", archive).stdout.splitlines()]
        self.assertEqual(len(printed), 5)
        for entry, line in zip(entries, printed):
            with self.subTest(key=line["key"]):
                self.assertEqual(entry.pop("name"), line["key"])
                self.assertEqual(entry, line)
        self.assertEqual([e["encrypted"] for e in entries], [False, False, False, False, True])
        self.assertEqual(entries[2]["link"], base64.b64encode(b"docs/a.txt").decode())

    def test_timeout_limit_and_failures(self):
        good = (b'{"key":"QQ==","type":"F","size":1,"packed":1,"method":"store",'
                b'"encrypted":false,"mtime":0,"mode":420,"link":null}\n')
        cases = [
            # (program, archive, options, class, message)
            (write_fake(self.dir / "slow", good, sleep=60), "a.zip", "timeout: 1000",
             "TimeoutError", "a.zip: no result within 1000 ms"),
            (BIN, str(self.dir / "mixed.zip"), "maxBytes: 100", "ByteLimitError",
             f"{self.dir / 'mixed.zip'}: more than 100 bytes of output"),
            (BIN, str(self.dir / "missing.zip"), "", "StatusError",
             f"{self.dir / 'missing.zip'}: archive open failed (status 2)"),
            (write_fake(self.dir / "cut", good[:-1]), "a.zip", "", "MalformedOutputError",
             "a.zip: stat output: output ends inside a line: " + json.dumps(good[:-1].decode())),
            (write_fake(self.dir / "order", good.replace(b'"type":"F","size":1', b'"size":1,"type":"F"')),
             "a.zip", "", "MalformedOutputError", None),
            (write_fake(self.dir / "bits", good.replace(b"QQ==", b"QR==")), "a.zip", "",
             "MalformedOutputError", None),
            (write_fake(self.dir / "mode", good.replace(b"420", b"4096")), "a.zip", "",
             "MalformedOutputError", None),
            (write_fake(self.dir / "cpu", good, kill_with=24), "a.zip", "", "StatusError",
             "a.zip: quorvane stat ended with killed by SIGXCPU"),
        ]
        for program, archive, options, error, message in cases:
            with self.subTest(program=str(program)):
                (result,) = node_script(f"""
  await q.statEntries({archive!r}, {{ binary: {str(program)!r}, {options} }});
  out('no error');
""")
                self.assertEqual(result["thrown"], error)
                self.assertTrue(result["message"].startswith(archive + ": "), result["message"])
                if message is not None:
                    self.assertEqual(result["message"], message)
        self.assertFalse(alive(int(pathlib.Path(str(self.dir / "slow") + ".pid").read_text())))


@unittest.skipIf(NODE is None or NPM is None, "Node.js or npm is not installed")
class NodePackage(unittest.TestCase):
    def test_npm_packs_a_package_that_works_unpacked(self):
        work = scratch_dir("node-pack-")
        env = dict(os.environ, npm_config_cache=str(work / "npm-cache"), npm_config_offline="true",
                   npm_config_update_notifier="false", npm_config_fund="false", npm_config_audit="false")
        proc = subprocess.run([NPM, "pack", "--json", "--pack-destination", str(work)], cwd=CLIENT_DIR,
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode())
        (report,) = json.loads(proc.stdout)
        version = project_version()
        self.assertEqual((report["name"], report["version"]), ("quorvane", version))
        with tarfile.open(work / report["filename"]) as tar:
            members = {m.name: m for m in tar.getmembers()}
            self.assertEqual(set(members), {f"package/{name}" for name in (
                "package.json", "index.js", "index.d.ts", "quorvane-dump.js", "LICENSE")})
            self.assertTrue(members["package/quorvane-dump.js"].mode & stat.S_IXUSR)
            self.assertEqual(tar.extractfile("package/LICENSE").read(), (SOURCE_DIR / "LICENSE").read_bytes())
            target = work / "app" / "node_modules"
            target.mkdir(parents=True)
            tar.extractall(target, filter="data") if hasattr(tarfile, "data_filter") else tar.extractall(target)
        (target / "package").rename(target / "quorvane")
        archive = work / "one.zip"
        with zipfile.ZipFile(archive, "w") as z:
            z.writestr("hello.txt", b"hello\n")
        # Found by its name, as an application that depends on it finds it.
        (result,) = node_script(f"""
  const parts = [];
  for await (const entry of require('quorvane').dump({str(archive)!r}, {{ binary: BIN }}))
    for await (const chunk of entry.chunks()) parts.push(chunk);
  out(Buffer.concat(parts).toString());
""", library="quorvane", cwd=work / "app")
        self.assertEqual(result, "hello\n")
        shutil.rmtree(work)


if __name__ == "__main__":
    unittest.main()
