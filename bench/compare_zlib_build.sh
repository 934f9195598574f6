#!/usr/bin/env bash
# The program as built (ISA-L decodes ZIP deflate and computes CRC-32) against
# the zlib-only build of the same tree (QUORVANE_ZLIB_ONLY, in BUILD-zlib):
# `list`, `dump` and `cat` of every file must give the same status, output
# and messages (bench/compare_builds.py). The files: the deflate cases of
# tests/support/deflate_fixtures.py (good, damaged, cut and overlong streams,
# CRC and size lies, data descriptors), fuzz_inflate_differential's kept
# inputs and grown corpus as ZIP entries (each also with a data descriptor),
# libarchive's samples, the peer archives and fuzz_archive's seeds (the test
# fixtures and hostile archives), where present.
#
# Usage: bench/compare_zlib_build.sh [BUILD]     (BUILD defaults to build)
# Exits non-zero when any file's outcome differs.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-build}
zlib_build="$build-zlib"

[[ -x "$root/$build/quorvane" ]] || { echo "compare_zlib_build.sh: build $build first (make build)" >&2; exit 2; }
cmake -S "$root" -B "$root/$zlib_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVANE_ZLIB_ONLY=ON -DQUORVANE_TESTS=OFF >/dev/null
cmake --build "$root/$zlib_build" --target quorvane -j "$(nproc)" >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
python3 "$root/tests/support/deflate_fixtures.py" "$scratch/deflate" \
  "$root/fuzz/regressions/fuzz_inflate_differential"
corpus="$root/build-fuzz/corpus/fuzz_inflate_differential"
if [[ -d "$corpus" ]]; then
  python3 - "$root/tests/support" "$corpus" "$scratch/corpus" <<'EOF'
import pathlib, sys
sys.path.insert(0, sys.argv[1])
import deflate_fixtures as d
out = pathlib.Path(sys.argv[3]); out.mkdir()
for case in d.regression_cases(pathlib.Path(sys.argv[2])):
    (out / f"{case.name}.zip").write_bytes(d.build(case))
    (out / f"{case.name}-descriptor.zip").write_bytes(d.build(case._replace(descriptor=True)))
EOF
fi

libarchive=$(bash "$root/scripts/libarchive.sh")
corpora=("$scratch/deflate" "$libarchive/src/libarchive/test" "$root/../shared/peer-archives"
         "$root/build-fuzz/seeds/fuzz_archive")
[[ -d "$scratch/corpus" ]] && corpora+=("$scratch/corpus")
report=$(python3 "$here/compare_builds.py" "$root/$zlib_build/quorvane" "$root/$build/quorvane" "${corpora[@]}")
echo "$report"
# Every file in the one class.
total=$(sed -n 's/^\([0-9]*\) files$/\1/p' <<<"$report")
identical=$(sed -n 's/^  identical: \([0-9]*\)$/\1/p' <<<"$report")
[[ -n "$total" && "$total" -gt 0 && "$total" == "$identical" ]]
