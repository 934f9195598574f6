#!/usr/bin/env bash
# Runs the tool on a small sample archive: version, list, stat, and cat of one entry.
set -euo pipefail
tool=${1:-build/quorvane}
dir=$(dirname "$tool")
python3 "$(dirname "$0")/make-sample.py" "$dir/sample.zip"

show() { printf '\n$ %s\n' "$*"; "$@"; }
show "$tool" version
show "$tool" list "$dir/sample.zip"
show "$tool" stat "$dir/sample.zip"
key=$(printf '%s' docs/hello.txt | base64 -w0)
show "$tool" cat "$dir/sample.zip" "$key"
echo
echo "(the third field of each listing line is the entry's name in base64: printf %s $key | base64 -d)"
