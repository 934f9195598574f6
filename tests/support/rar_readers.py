"""What other readers see in a RAR file, as (name, type letter) pairs in
their order: the RAR tools' own code (RARLAB's unrar in WebAssembly, npm's
node-unrar-js, installed into a scratch folder on first use), unar's lsar,
unar's extraction (the paths it writes), and bsdtar (the system's
libarchive). Each returns None when its reader is not to be had, and a
reader that fails partway gives what it saw and then ("!", "!")."""
import json
import os
import pathlib
import shutil
import subprocess
from typing import List, Optional, Tuple

View = Optional[List[Tuple[str, str]]]

LIST_JS = r"""
const unrar = require('node-unrar-js');
const fs = require('fs');
(async () => {
  const out = [];
  try {
    const data = fs.readFileSync(process.argv[2]);
    const ex = await unrar.createExtractorFromData({ data: Uint8Array.from(data).buffer });
    for (const f of ex.extract({}).files)
      out.push([f.fileHeader.name, f.fileHeader.flags.directory ? 'D' : 'F',
                f.extraction ? Buffer.from(f.extraction).toString('hex') : '']);
  } catch (e) {
    out.push(['!', '!', String(e.reason || e.message)]);
  }
  console.log(JSON.stringify(out));
})();
"""

_unrar_dir: Optional[pathlib.Path] = None
_unrar_missing = False


def _unrar_script(scratch: pathlib.Path) -> Optional[pathlib.Path]:
    """The lister script beside an installed node-unrar-js, or None when
    node, npm or the package is not to be had."""
    global _unrar_dir, _unrar_missing
    if _unrar_missing:
        return None
    if _unrar_dir is None:
        if shutil.which("node") is None or shutil.which("npm") is None:
            _unrar_missing = True
            return None
        folder = scratch / "node-unrar"
        folder.mkdir(parents=True, exist_ok=True)
        if not (folder / "node_modules" / "node-unrar-js").is_dir():
            done = subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--silent",
                                   "--prefix", str(folder), "node-unrar-js@2"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
            if done.returncode != 0 or not (folder / "node_modules" / "node-unrar-js").is_dir():
                _unrar_missing = True
                return None
        (folder / "list.js").write_text(LIST_JS)
        _unrar_dir = folder
    return _unrar_dir / "list.js"


def unrar_entries(path: pathlib.Path, scratch: pathlib.Path) -> Optional[List[Tuple[str, str, bytes]]]:
    """The RAR tools' entries: (name, type letter, data extracted)."""
    script = _unrar_script(scratch)
    if script is None:
        return None
    done = subprocess.run(["node", str(script), str(path)], capture_output=True, timeout=120,
                          cwd=script.parent)
    rows = json.loads(done.stdout.decode())
    return [(name, kind, bytes.fromhex(data) if kind != "!" else b"") for name, kind, data in rows]


def unrar_view(path: pathlib.Path, scratch: pathlib.Path) -> View:
    entries = unrar_entries(path, scratch)
    return None if entries is None else [(name, kind) for name, kind, _ in entries]


def _lsar_kind(entry: dict) -> str:
    if entry.get("XADIsDirectory"):
        return "D"
    if entry.get("XADIsLink"):
        return "L"
    if any(entry.get(k) for k in ("XADIsFIFO", "XADIsCharacterDevice", "XADIsBlockDevice")):
        return "S"
    return "F"


def lsar_view(path: pathlib.Path) -> View:
    if shutil.which("lsar") is None:
        return None
    done = subprocess.run(["lsar", "-j", str(path)], capture_output=True, timeout=120)
    try:
        listing = json.loads(done.stdout.decode("utf-8", "surrogateescape"))
    except ValueError:
        return [("!", "!")]
    view = [(e.get("XADFileName", ""), _lsar_kind(e)) for e in listing.get("lsarContents", [])]
    return view + [("!", "!")] if listing.get("lsarError") else view


def unar_paths(path: pathlib.Path, scratch: pathlib.Path) -> View:
    """The files and directories unar writes, by their paths, sorted; a
    later entry of a path overwrites an earlier one, as other extractors
    do."""
    if shutil.which("unar") is None:
        return None
    out = scratch / "unar-out"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    done = subprocess.run(["unar", "-q", "-D", "-f", "-o", str(out), str(path)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    view = []
    for root, dirs, files in os.walk(out):
        for name in dirs:
            view.append((os.path.relpath(os.path.join(root, name), out), "D"))
        for name in files:
            view.append((os.path.relpath(os.path.join(root, name), out), "F"))
    view.sort()
    return view + [("!", "!")] if done.returncode != 0 else view


def bsdtar_view(path: pathlib.Path) -> View:
    if shutil.which("bsdtar") is None:
        return None
    done = subprocess.run(["bsdtar", "-tvf", str(path)], capture_output=True, timeout=120)
    view = []
    for line in done.stdout.decode("utf-8", "surrogateescape").splitlines():
        fields = line.split(None, 8)
        if len(fields) < 9:
            continue
        letter = {"d": "D", "-": "F", "l": "L"}.get(line[0], "S")
        name = fields[8].split(" -> ")[0] if letter == "L" else fields[8]
        view.append((name, letter))
    return view + [("!", "!")] if done.returncode != 0 else view
