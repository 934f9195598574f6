#!/bin/bash -eu
# The fuzz targets as a fuzzing engine (OSS-Fuzz, ClusterFuzzLite) builds
# them: run in the engine's build image with the checkout as the working
# directory, it reads only the engine's variables (CC, CXX, CFLAGS,
# CXXFLAGS, LIB_FUZZING_ENGINE, SRC, OUT, SANITIZER) and leaves in $OUT
# every fuzz target (each fuzz/fuzz_*.cpp), with its seed corpus
# (TARGET_seed_corpus.zip), its dictionary (TARGET.dict) where its input has
# words, and its options (TARGET.options).
#
# libarchive is the pinned one with our patches, built with the engine's
# flags: from Debian's unpacked source package in $SRC/libarchive-debian
# (the Dockerfile puts it there) with scripts/libarchive-patches/ applied
# here, or, where there is none (this project's own CI, `make fuzz-oss`),
# from the patched tree scripts/libarchive.sh keeps in its cache.
#
# fuzz/check-engine-build.sh runs this under the engine's variables and
# checks what it leaves.

log() { echo "build.sh: $*" >&2; }
die() { log "$*"; exit 1; }

# The checkout: the working directory the engine runs this in, or, run
# from somewhere else, the one this script lives in.
if [[ -f .clusterfuzzlite/build.sh && -f fuzz/CMakeLists.txt ]]; then
  root=$PWD
else
  root=$(cd "$(dirname "$0")/.." && pwd)
  [[ -f "$root/fuzz/CMakeLists.txt" ]] || die "no checkout in $PWD or around $0"
  cd "$root"
fi
: "${CC:?}" "${CXX:?}" "${CFLAGS?}" "${CXXFLAGS?}" "${LIB_FUZZING_ENGINE:?}" "${OUT:?}"
SRC=${SRC:-}
SANITIZER=${SANITIZER:-address}
jobs=$(nproc)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$OUT"

# --- libarchive -------------------------------------------------------------
if [[ -n "$SRC" && -d "$SRC/libarchive-debian/libarchive" ]]; then
  tree="$work/libarchive-src"
  cp -a "$SRC/libarchive-debian" "$tree"
  for p in scripts/libarchive-patches/*.patch; do
    log "applying $(basename "$p")"
    patch -d "$tree" -p1 --quiet --forward < "$p" || die "patch $(basename "$p") does not apply"
  done
else
  # The release library's script builds with its own compiler and flags,
  # never the engine's.
  release=$(env -u CC -u CXX -u CFLAGS -u CXXFLAGS bash scripts/libarchive.sh)
  tree="$release/src"
  [[ -d "$tree/libarchive" ]] || die "no libarchive source tree in $release"
fi

# --- ISA-L ----------------------------------------------------------------------
# The release library decodes ZIP deflate and checks CRC-32 with ISA-L
# (patch 0016): its source (the image's $SRC/isal-debian, or the tree
# scripts/isal.sh keeps), our ISA-L patches, its C parts built with the
# engine's flags, its assembly as it is.
if [[ -n "$SRC" && -d "$SRC/isal-debian/igzip" ]]; then
  isal_tree="$work/isal-src"
  cp -a "$SRC/isal-debian" "$isal_tree"
  for p in scripts/isal-patches/*.patch; do
    [[ -e "$p" ]] || continue
    log "applying $(basename "$p")"
    patch -d "$isal_tree" -p1 --quiet --forward < "$p" || die "patch $(basename "$p") does not apply"
  done
else
  isal_release=$(env -u CC -u CXX -u CFLAGS -u CXXFLAGS bash scripts/isal.sh)
  isal_tree="$work/isal-src"
  cp -a "$isal_release/src" "$isal_tree"
fi
log "building ISA-L ($SANITIZER)"
isal="$work/isal"
make -C "$isal_tree" -f Makefile.unx clean >/dev/null 2>&1 || true
make -C "$isal_tree" -f Makefile.unx -j "$jobs" lib CC="$CC" CFLAGS_="$CFLAGS" \
  >"$work/isal-build.log" 2>&1 || { tail -n 50 "$work/isal-build.log" >&2; die "building ISA-L failed"; }
mkdir -p "$isal/lib" "$isal/include/isa-l"
cp "$isal_tree/bin/isa-l.a" "$isal/lib/libisal.a"
cp "$isal_tree/include"/*.h "$isal/include/isa-l/"

log "building libarchive ($SANITIZER)"
prefix="$work/libarchive"
# The release library's options (scripts/libarchive-options.cmake), the
# engine's flags alone, and the PPMd models without comparison tracing
# (fuzz/libarchive-coverage.cmake, as `make fuzz` builds them).
cmake -S "$tree" -B "$work/libarchive-build" -G "Unix Makefiles" \
  -C scripts/libarchive-options.cmake \
  -DCMAKE_C_COMPILER="$CC" \
  -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_C_FLAGS="$CFLAGS" \
  -DCMAKE_PROJECT_INCLUDE="$root/fuzz/libarchive-coverage.cmake" \
  -DISAL_ROOT="$isal" \
  >"$work/libarchive-configure.log" 2>&1 || { cat "$work/libarchive-configure.log" >&2; die "configuring libarchive failed"; }
for sym in HAVE_LIBZ HAVE_LIBBZ2 HAVE_LIBLZMA HAVE_LIBZSTD HAVE_LIBNETTLE HAVE_ISAL; do
  grep -qE "^#define $sym 1" "$work/libarchive-build/config.h" || die "libarchive's configure did not find $sym"
done
cmake --build "$work/libarchive-build" --target archive_static -j "$jobs" \
  >"$work/libarchive-build.log" 2>&1 || { tail -n 50 "$work/libarchive-build.log" >&2; die "building libarchive failed"; }
mkdir -p "$prefix/lib" "$prefix/include"
cp "$work/libarchive-build/libarchive/libarchive.a" "$prefix/lib/"
cp "$tree/libarchive/archive.h" "$tree/libarchive/archive_entry.h" "$prefix/include/"
echo "$isal" > "$prefix/isal-prefix"

# --- the fuzz targets ---------------------------------------------------------
log "building the fuzz targets ($SANITIZER)"
# CFLAGS and CXXFLAGS come from the environment: the engine's sanitizers and
# coverage. Everything but glibc and the C++ runtime is linked statically,
# since the engine runs the targets on a system of its own.
cmake -S fuzz -B "$work/fuzz-build" -G "Unix Makefiles" \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_BUILD_TYPE=None \
  -DFUZZ_LIBARCHIVE_PREFIX="$prefix" \
  -DFUZZ_SANITIZE= -DFUZZ_COVERAGE= -DFUZZ_ENGINE="$LIB_FUZZING_ENGINE" \
  -DFUZZ_STATIC_DEPS=ON \
  >"$work/fuzz-configure.log" 2>&1 || { cat "$work/fuzz-configure.log" >&2; die "configuring the fuzz targets failed"; }
cmake --build "$work/fuzz-build" -j "$jobs" >"$work/fuzz-build.log" 2>&1 ||
  { tail -n 50 "$work/fuzz-build.log" >&2; die "building the fuzz targets failed"; }

# --- seeds, dictionaries, options ----------------------------------------------
python3 fuzz/make-seeds.py "$work/seeds" "$tree"

# Writes DIR's files into ZIP (stored, flat), for the engine's seed corpus.
zip_dir() {
  python3 - "$1" "$2" <<'EOF'
import pathlib, sys, zipfile
src, dst = pathlib.Path(sys.argv[1]), sys.argv[2]
with zipfile.ZipFile(dst, "w", zipfile.ZIP_STORED) as z:
    for f in sorted(p for p in src.iterdir() if p.is_file()):
        z.write(f, f.name)
EOF
}

# Each target's dictionary and libFuzzer options, as fuzz/run.sh runs it.
# Standard output and error are closed (the commands write their lines and
# failures there; libFuzzer keeps its own reports and the sanitizers').
for source in fuzz/fuzz_*.cpp; do
  target=$(basename "$source" .cpp)
  [[ -x "$work/fuzz-build/$target" ]] || die "$target was not built"
  cp "$work/fuzz-build/$target" "$OUT/"
  [[ -d "$work/seeds/$target" ]] || die "make-seeds.py wrote no seeds for $target"
  rm -f "$OUT/${target}_seed_corpus.zip"
  zip_dir "$work/seeds/$target" "$OUT/${target}_seed_corpus.zip"
  dict=
  max_len=
  case $target in
    fuzz_archive | fuzz_commands) dict=archive.dict; max_len=1048576 ;;
    fuzz_archive_layout) dict=archive.dict; max_len=262144 ;;
    fuzz_entry_key_decode) dict=entry_key.dict ;;
    fuzz_read_window) max_len=64 ;;
  esac
  rm -f "$OUT/$target.dict"
  [[ -z "$dict" ]] || cp "fuzz/$dict" "$OUT/$target.dict"
  {
    echo "[libfuzzer]"
    echo "close_fd_mask = 3"
    [[ -z "$dict" ]] || echo "dict = $target.dict"
    [[ -z "$max_len" ]] || echo "max_len = $max_len"
    # One allocation of more than 512 MiB fails as it would under the
    # sandbox's address-space limit, instead of ending the run.
    echo "[asan]"
    echo "allocator_may_return_null = 1"
    echo "max_allocation_size_mb = 512"
  } > "$OUT/$target.options"
  log "$target: $(find "$work/seeds/$target" -type f | wc -l) seeds${dict:+, $dict}"
done
log "done: $(ls "$OUT" | wc -l) files in $OUT"
