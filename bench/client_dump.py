#!/usr/bin/env python3
"""How much the Python client's dump_entries adds to `quorvane dump`.

Times, in turns, `quorvane dump ARCHIVE > /dev/null` and a Python process
that walks the same archive with dump_entries, taking every chunk of every
entry and dropping it, on one deflated entry of zeros (1 GiB unless
--size says otherwise; the archive is about a thousandth of that). The
client's time runs from the dump_entries call to the end of the walk, the
tool's from its start to its exit: both include starting the tool, neither
the Python interpreter's own start. Prints each run, the medians and their
ratio.

    python3 bench/client_dump.py --quorvane build/quorvane [--runs 5] [--python /usr/bin/python3]
"""
import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
SOURCE_DIR = HERE.parent
sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))
from fixtures import deflated_zeros_zip  # noqa: E402

WALK = """
import sys, time
sys.path.insert(0, sys.argv[1])
import quorvane
start = time.monotonic()
total = 0
with quorvane.dump_entries(sys.argv[3], binary=sys.argv[2]) as dump:
    for entry in dump:
        for chunk in entry.chunks():
            total += len(chunk)
print(time.monotonic() - start, total)
"""


def time_tool(quorvane: str, archive: pathlib.Path) -> float:
    start = time.monotonic()
    subprocess.run([quorvane, "dump", str(archive)], stdout=subprocess.DEVNULL, check=True)
    return time.monotonic() - start


def time_client(python: str, quorvane: str, archive: pathlib.Path, size: int) -> float:
    proc = subprocess.run([python, "-c", WALK, str(SOURCE_DIR / "clients" / "python"), quorvane,
                           str(archive)], stdout=subprocess.PIPE, check=True)
    seconds, total = proc.stdout.split()
    if int(total) != size:
        raise SystemExit(f"the client read {int(total)} bytes of {size}")
    return float(seconds)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quorvane", default="build/quorvane")
    parser.add_argument("--python", default=sys.executable)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--size", type=int, default=1 << 30)
    args = parser.parse_args()
    quorvane = os.path.abspath(args.quorvane)
    with tempfile.TemporaryDirectory(prefix="client-dump-") as work:
        archive = pathlib.Path(work) / "zeros.zip"
        archive.write_bytes(deflated_zeros_zip(b"zeros", args.size))
        tool, client = [], []
        for run in range(args.runs):
            tool.append(time_tool(quorvane, archive))
            client.append(time_client(args.python, quorvane, archive, args.size))
            print(f"run {run + 1}: quorvane dump > /dev/null {tool[-1]:.3f} s, "
                  f"dump_entries {client[-1]:.3f} s", flush=True)
    tool_median, client_median = statistics.median(tool), statistics.median(client)
    print(f"median over {args.runs} runs, {args.size} bytes: quorvane dump > /dev/null "
          f"{tool_median:.3f} s, dump_entries {client_median:.3f} s, "
          f"ratio {client_median / tool_median:.2f}")


if __name__ == "__main__":
    main()
