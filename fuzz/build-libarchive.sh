#!/usr/bin/env bash
# Builds the libarchive the fuzz targets link: the very source tree the
# release library is built from (fetched and patched by scripts/libarchive.sh,
# kept in <release prefix>/src), with the same options, but compiled by
# clang 14 with AddressSanitizer, UndefinedBehaviorSanitizer and libFuzzer's
# coverage instrumentation, so that faults inside libarchive are found too.
# The release library is never touched: this one lives in a cache directory
# of its own, keyed by the release prefix (Debian revision + our patches),
# this script and the compiler.
#
# With --no-trace-cmp, a second such library (in a directory of its own)
# built without libFuzzer's comparison tracing anywhere: the one the fast
# target, fuzz_commands, links (fuzz/README.md, "Fast and deep targets").
#
# Usage: fuzz/build-libarchive.sh [--no-trace-cmp]   Prints the install prefix on stdout.
set -euo pipefail
trace_cmp=on
[[ "${1:-}" == --no-trace-cmp ]] && trace_cmp=off

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
cache=${QUORVANE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quorvane}
CC=${FUZZ_CC:-clang-14}

log() { echo "fuzz/build-libarchive.sh: $*" >&2; }
die() { log "$*"; exit 1; }

command -v "$CC" >/dev/null || die "$CC is missing: run scripts/deps.sh fuzz"
release=$(bash "$root/scripts/libarchive.sh")
[[ -d "$release/src/libarchive" ]] || die "no libarchive source tree in $release/src"

key=$( { basename "$release"; cat "$0" "$here/libarchive-coverage.cmake"; "$CC" --version | head -n 1;
         [[ $trace_cmp == on ]] || echo "no trace-cmp"; } | sha256sum | cut -c1-12)
prefix="$cache/libarchive-fuzz-$key"
if [[ -e "$prefix/lib/libarchive.a" ]]; then
  echo "$prefix"; exit 0
fi

mkdir -p "$cache"
exec 9>"$cache/.libarchive-fuzz.lock"
flock 9
if [[ -e "$prefix/lib/libarchive.a" ]]; then
  echo "$prefix"; exit 0
fi

work="$prefix.work"
rm -rf "$work"; mkdir -p "$work"
log "building an instrumented libarchive from $release/src"
# ASan and UBSan with no recovery, as the fuzz targets themselves; libFuzzer's
# coverage without its main. The options are the release library's
# (scripts/libarchive-options.cmake). One check may recover, so that
# fuzz/ubsan.supp can silence the known benign sites of it in libarchive
# (NULL + 0); every other report still halts. The PPMd models are built
# without comparison tracing (libarchive-coverage.cmake).
flags="-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined,fuzzer-no-link"
flags+=" -fno-sanitize-recover=all -fsanitize-recover=pointer-overflow"
[[ $trace_cmp == on ]] || flags+=" -fno-sanitize-coverage=trace-cmp"
# The release library's ISA-L (patch 0016), as it is: its decoder is checked
# against zlib's by fuzz_inflate_differential.
isal=""
[[ -e "$release/isal-prefix" ]] && isal=$(cat "$release/isal-prefix")
CC="$CC" cmake -S "$release/src" -B "$work/build" -G "Unix Makefiles" \
  -C "$root/scripts/libarchive-options.cmake" \
  -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_PROJECT_INCLUDE="$here/libarchive-coverage.cmake" \
  -DISAL_ROOT="$isal" \
  >"$work/configure.log" 2>&1 || die "configure failed (see $work/configure.log)"

config="$work/build/config.h"
for sym in HAVE_LIBZ HAVE_LIBBZ2 HAVE_LIBLZMA HAVE_LIBZSTD HAVE_LIBNETTLE; do
  grep -qE "^#define $sym 1" "$config" || die "configure did not find $sym (see $work/configure.log)"
done

cmake --build "$work/build" --target archive_static -j "$(nproc)" >"$work/build.log" 2>&1 ||
  die "build failed (see $work/build.log)"
mkdir -p "$prefix/lib" "$prefix/include"
cp "$work/build/libarchive/libarchive.a" "$prefix/lib/libarchive.a"
cp "$release/src/libarchive/archive.h" "$release/src/libarchive/archive_entry.h" "$prefix/include/"
echo "$release" > "$prefix/release-prefix"
[[ -z "$isal" ]] || echo "$isal" > "$prefix/isal-prefix"
rm -rf "$work"
log "instrumented libarchive ready in $prefix"
echo "$prefix"
