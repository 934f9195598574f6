#!/usr/bin/env bash
# Builds the ISA-L that fuzz_inflate_differential links: the very source tree
# the release library is built from (fetched and patched by scripts/isal.sh,
# kept in <release prefix>/src), its C parts compiled by clang 14 with
# AddressSanitizer, UndefinedBehaviorSanitizer and libFuzzer's coverage
# instrumentation, so that the fuzzer is led through ISA-L's block header and
# stream state code (its assembly stays as it is). The release library is
# never touched: this one lives in a cache directory of its own, keyed by the
# release prefix (Debian revision + our patches), this script and the
# compiler.
#
# Usage: fuzz/build-isal.sh   Prints the install prefix on stdout.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
cache=${QUORVANE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quorvane}
CC=${FUZZ_CC:-clang-14}

log() { echo "fuzz/build-isal.sh: $*" >&2; }
die() { log "$*"; exit 1; }

command -v "$CC" >/dev/null || die "$CC is missing: run scripts/deps.sh fuzz"
release=$(bash "$root/scripts/isal.sh")
[[ -d "$release/src/igzip" ]] || die "no ISA-L source tree in $release/src"

key=$( { basename "$release"; cat "$0"; "$CC" --version | head -n 1; } | sha256sum | cut -c1-12)
prefix="$cache/isal-fuzz-$key"
if [[ -e "$prefix/lib/libisal.a" ]]; then
  echo "$prefix"; exit 0
fi

mkdir -p "$cache"
exec 9>"$cache/.isal-fuzz.lock"
flock 9
if [[ -e "$prefix/lib/libisal.a" ]]; then
  echo "$prefix"; exit 0
fi

work="$prefix.work"
rm -rf "$work"; mkdir -p "$work"
log "building an instrumented ISA-L from $release/src"
cp -a "$release/src" "$work/src"
make -C "$work/src" -f Makefile.unx clean >/dev/null 2>&1 || true
flags="-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined,fuzzer-no-link"
flags+=" -fno-sanitize-recover=all"
make -C "$work/src" -f Makefile.unx -j "$(nproc)" lib CC="$CC" CFLAGS_="$flags" \
  >"$work/build.log" 2>&1 || die "build failed (see $work/build.log)"
mkdir -p "$prefix/lib" "$prefix/include/isa-l"
cp "$work/src/bin/isa-l.a" "$prefix/lib/libisal.a"
cp "$work/src/include"/*.h "$prefix/include/isa-l/"
echo "$release" > "$prefix/release-prefix"
rm -rf "$work"
log "instrumented ISA-L ready in $prefix"
echo "$prefix"
