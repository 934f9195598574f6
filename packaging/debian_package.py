"""Builds the Debian package quorvane_<version>_<arch>.deb from a build
directory: what `cmake --install` puts under /usr (the program stripped as
dh_strip would, the manual page, the README with docs/security.md and
docs/testing.md, the copyright file, the changelog and the SPDX document),
the Python client where Debian's python3 finds it (with the scripts that
byte-compile it on installation and remove the compiled files on removal,
as dh_python3 writes them), lintian's overrides, and a control file whose
Built-Using and Static-Built-Using fields name the Debian source packages
compiled into the program, from the bill of materials.

Usage: debian_package.py --build-dir DIR --bom BOM.json --maintainer "Name <address>"
           --description FILE --python-client DIR --overrides FILE...
           --output-dir DIR
"""
import argparse
import hashlib
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile
from typing import Dict, List

NAME = "quorvane"
SECTION = "utils"
PRIORITY = "optional"
PROGRAM = pathlib.Path("usr/bin/quorvane")
# Debian's python3 looks here for modules that packages install.
PYTHON_CLIENT = pathlib.Path("usr/lib/python3/dist-packages/quorvane")
# The client's files: its modules and the marker that its hints are typed.
PYTHON_CLIENT_FILES = ("__init__.py", "__main__.py", "py.typed")
# The client runs with Debian 12's python3 and any since 3.8. The program
# itself needs no Python, so python3 is suggested, not depended on (lintian
# wants some relation to python3 for a module in dist-packages).
SUGGESTS = "python3 (>= 3.8)"
# Compiled on installation and cleaned on removal, so that no __pycache__
# the package does not own is left behind (what dh_python3 writes).
POSTINST = f"""#!/bin/sh
set -e
if command -v py3compile >/dev/null 2>&1; then
    py3compile -p {NAME}
fi
"""
PRERM = f"""#!/bin/sh
set -e
if command -v py3clean >/dev/null 2>&1; then
    py3clean -p {NAME}
else
    rm -rf /{PYTHON_CLIENT}/__pycache__
fi
"""
MAINTAINER_FORM = re.compile(r"^[^<>@,]+ <[^<>@\s,]+@[^<>@\s,]+\.[^<>@\s,]+>$")


class PackageError(Exception):
    pass


def output(*argv: str, **kwargs) -> str:
    return subprocess.run(list(argv), stdout=subprocess.PIPE, check=True,
                          **kwargs).stdout.decode()


def built_using(bom: dict) -> str:
    return ", ".join(f"{c['source']} (= {c['version']})"
                     for c in sorted(bom["components"], key=lambda c: c["source"]))


def needed_libraries(binary: pathlib.Path) -> List[str]:
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]",
                      output("readelf", "-d", str(binary)))


def shared_library_depends(binary: pathlib.Path) -> str:
    """dpkg-shlibdeps' Depends for a dynamically linked program (empty for a
    static one); it wants a debian/control, so it runs in a scratch one."""
    if not needed_libraries(binary):
        return ""
    with tempfile.TemporaryDirectory() as scratch:
        (pathlib.Path(scratch) / "debian").mkdir()
        (pathlib.Path(scratch) / "debian" / "control").write_text(
            f"Source: {NAME}\n\nPackage: {NAME}\nArchitecture: any\n")
        text = output("dpkg-shlibdeps", "-O", str(binary.resolve()), cwd=scratch)
    match = re.search(r"^shlibs:Depends=(.*)$", text, re.M)
    return match.group(1).strip() if match else ""


def stage_python_client(client: pathlib.Path, root: pathlib.Path) -> None:
    """The client's files, copied as they are (no compiled file: the
    postinst compiles them)."""
    missing = [name for name in PYTHON_CLIENT_FILES if not (client / name).is_file()]
    if missing:
        raise PackageError(f"{client} is not the Python client: it has no {', '.join(missing)}")
    target = root / PYTHON_CLIENT
    target.mkdir(parents=True)
    for name in PYTHON_CLIENT_FILES:
        (target / name).write_bytes((client / name).read_bytes())


def stage(build_dir: pathlib.Path, root: pathlib.Path, overrides: List[pathlib.Path],
          client: pathlib.Path) -> None:
    subprocess.run(["cmake", "--install", str(build_dir), "--prefix", "/usr"],
                   env=dict(os.environ, DESTDIR=str(root)), stdout=subprocess.DEVNULL,
                   check=True)
    stage_python_client(client, root)
    binary = root / PROGRAM
    subprocess.run(["strip", "--remove-section=.comment", "--remove-section=.note",
                    str(binary)], check=True)
    target = root / "usr/share/lintian/overrides" / NAME
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_text("".join(p.read_text() for p in overrides))
    for path in [root, *root.rglob("*")]:
        executable = path.is_dir() or path == binary
        path.chmod(0o755 if executable else 0o644)


def control(fields: Dict[str, str], description: str) -> str:
    summary, *body = description.rstrip("\n").split("\n")
    lines = [f"{name}: {value}" for name, value in fields.items() if value]
    lines.append(f"Description: {summary}")
    lines += [" " + (line if line.strip() else ".") for line in body]
    return "\n".join(lines) + "\n"


def md5sums(root: pathlib.Path) -> str:
    lines = []
    for path in sorted(p for p in root.rglob("*") if p.is_file() and "DEBIAN" not in p.parts):
        digest = hashlib.md5(path.read_bytes()).hexdigest()
        lines.append(f"{digest}  {path.relative_to(root)}")
    return "\n".join(lines) + "\n"


def installed_size(root: pathlib.Path) -> int:
    """In KiB, each file rounded up, as dpkg-gencontrol counts it."""
    total = sum(-(-p.stat().st_size // 1024) for p in root.rglob("*") if p.is_file())
    return total + sum(1 for p in root.rglob("*") if p.is_dir())


def build(args: argparse.Namespace) -> pathlib.Path:
    if not MAINTAINER_FORM.match(args.maintainer):
        raise PackageError(f"the maintainer must read 'Name <address>', not {args.maintainer!r}")
    bom = json.loads(pathlib.Path(args.bom).read_text())
    version = bom["program"]["version"]
    arch = output("dpkg", "--print-architecture").strip()
    out_dir = pathlib.Path(args.output_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    deb = out_dir / f"{NAME}_{version}_{arch}.deb"

    with tempfile.TemporaryDirectory(dir=out_dir, prefix=".deb-root-") as scratch:
        root = pathlib.Path(scratch) / "root"
        root.mkdir()
        stage(pathlib.Path(args.build_dir), root, [pathlib.Path(p) for p in args.overrides],
              pathlib.Path(args.python_client))
        changelog_version = output("dpkg-parsechangelog", "-l", args.changelog,
                                   "-S", "Version").strip()
        if changelog_version != version:
            raise PackageError(f"the changelog's latest entry is {changelog_version}, "
                               f"the program {version}")
        fields = {
            "Package": NAME,
            "Version": version,
            "Architecture": arch,
            "Maintainer": args.maintainer,
            "Installed-Size": str(installed_size(root)),
            "Depends": shared_library_depends(root / PROGRAM),
            "Suggests": SUGGESTS,
            "Built-Using": built_using(bom),
            "Static-Built-Using": built_using(bom),
            "Section": SECTION,
            "Priority": PRIORITY,
        }
        (root / "DEBIAN").mkdir(mode=0o755)
        (root / "DEBIAN" / "control").write_text(
            control(fields, pathlib.Path(args.description).read_text()))
        (root / "DEBIAN" / "md5sums").write_text(md5sums(root))
        (root / "DEBIAN" / "postinst").write_text(POSTINST)
        (root / "DEBIAN" / "prerm").write_text(PRERM)
        for path in (root / "DEBIAN").iterdir():
            path.chmod(0o755 if path.name in ("postinst", "prerm") else 0o644)
        epoch = output("dpkg-parsechangelog", "-l", args.changelog, "-S", "Timestamp").strip()
        env = dict(os.environ, SOURCE_DATE_EPOCH=os.environ.get("SOURCE_DATE_EPOCH", epoch))
        for path in [root, *root.rglob("*")]:
            os.utime(path, (int(env["SOURCE_DATE_EPOCH"]),) * 2, follow_symlinks=False)
        subprocess.run(["dpkg-deb", "--root-owner-group", "-Zxz", "--build", str(root),
                        str(deb)], env=env, stdout=subprocess.DEVNULL, check=True)
    return deb


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--bom", required=True)
    parser.add_argument("--changelog", required=True)
    parser.add_argument("--maintainer", required=True)
    parser.add_argument("--description", required=True)
    parser.add_argument("--python-client", required=True,
                        help="the Python client's package directory (clients/python/quorvane)")
    parser.add_argument("--overrides", nargs="+", required=True)
    parser.add_argument("--output-dir", required=True)
    args = parser.parse_args()
    try:
        deb = build(args)
    except (PackageError, OSError, subprocess.CalledProcessError) as error:
        print(f"debian_package.py: {error}", file=sys.stderr)
        return 1
    print(deb)
    return 0


if __name__ == "__main__":
    sys.exit(main())
