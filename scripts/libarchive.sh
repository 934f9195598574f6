#!/usr/bin/env bash
# Fetches Debian's libarchive 3.7.4 source package (as Debian 13 carries it,
# with its security fixes) through a private apt configuration, and builds it
# as a static library with exactly zlib, bzip2, liblzma, zstd and nettle,
# and with ISA-L (scripts/isal.sh) decoding ZIP deflate and computing CRC-32
# (patch 0016).
# The result is cached per machine, keyed by the Debian revision and by this
# script and its patches; the system's own apt setup is never touched.
#
# Usage: scripts/libarchive.sh [--with-bsdtar] [--zlib-only]
# Prints the install prefix (include/, lib/libarchive.a, src/) on stdout.
# With --with-bsdtar, also builds an unconfined bsdtar for the benchmark:
# a second, separate build of the kept source tree with the same options
# and ENABLE_TAR on, installed into prefix/bsdtar/bin/bsdtar; it is built
# without ISA-L, as bsdtar 3.7.4 is everywhere else. The library itself is
# always configured with every program and the tests off. With --zlib-only,
# the library is built without ISA-L (zlib inflates and checks CRC-32, as
# before patch 0016), into a prefix of its own: only the benchmark's
# before/after comparison and the differential fuzz target use it.
set -euo pipefail
shopt -s nullglob

UPSTREAM=3.7.4
here=$(cd "$(dirname "$0")" && pwd)
cache=${QUORVANE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quorvane}
with_bsdtar=0
zlib_only=0
for arg in "$@"; do
  case "$arg" in
    --with-bsdtar) with_bsdtar=1 ;;
    --zlib-only) zlib_only=1 ;;
    *) echo "libarchive.sh: unknown option '$arg'" >&2; exit 2 ;;
  esac
done

log() { echo "libarchive.sh: $*" >&2; }
die() { log "$*"; exit 1; }

# Configures libarchive with libarchive-options.cmake and checks that it found
# exactly what it must; ISAL is ISA-L's prefix, or empty for zlib alone.
# Usage: configure_libarchive SRC BUILD PREFIX ENABLE_TAR ISAL LOG
configure_libarchive() {
  local src=$1 build=$2 install_prefix=$3 tar=$4 isal=$5 logfile=$6 config sym
  cmake -S "$src" -B "$build" -G "Unix Makefiles" -C "$here/libarchive-options.cmake" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$install_prefix" \
    -DCMAKE_C_FLAGS="-O2 -g -fstack-protector-strong -fstack-clash-protection -fcf-protection -D_FORTIFY_SOURCE=2" \
    -DENABLE_TAR="$tar" \
    -DISAL_ROOT="$isal" \
    >"$logfile" 2>&1 || die "configure failed (see $logfile)"

  config="$build/config.h"
  if [[ -n "$isal" ]]; then
    grep -qE "^#define HAVE_ISAL 1" "$config" || die "configure did not take ISA-L from $isal (see $logfile)"
  elif grep -qE "^#define HAVE_ISAL 1" "$config"; then
    die "configure enabled ISA-L in a zlib-only build"
  fi
  for sym in HAVE_LIBZ HAVE_LIBBZ2 HAVE_LIBLZMA HAVE_LIBZSTD HAVE_LIBNETTLE; do
    grep -qE "^#define $sym 1" "$config" || die "configure did not find $sym (see $logfile)"
  done
  for sym in HAVE_LIBXML2 HAVE_LIBEXPAT HAVE_LIBLZ4 HAVE_LIBLZO2 HAVE_LIBB2 HAVE_LIBCRYPTO HAVE_LIBMBEDCRYPTO HAVE_LIBACL; do
    if grep -qE "^#define $sym 1" "$config"; then die "configure enabled $sym, which must stay off"; fi
  done
}

# The benchmark's unconfined bsdtar: the kept source tree of PREFIX built a
# second time, apart from the library, into PREFIX/bsdtar.
build_bsdtar() {
  local lib_prefix=$1 build="$1/bsdtar.work"
  [[ -d "$lib_prefix/src" ]] || die "no source tree in $lib_prefix to build bsdtar from"
  log "building bsdtar from the same source and options"
  rm -rf "$build" "$lib_prefix/bsdtar"
  mkdir -p "$build"
  configure_libarchive "$lib_prefix/src" "$build" "$lib_prefix/bsdtar" ON "" "$build/configure.log"
  cmake --build "$build" --target bsdtar -j "$(nproc)" >"$build/build.log" 2>&1 ||
    die "bsdtar build failed (see $build/build.log)"
  mkdir -p "$lib_prefix/bsdtar/bin"
  install -m 0755 "$build/bin/bsdtar" "$lib_prefix/bsdtar/bin/bsdtar" ||
    die "installing bsdtar failed"
  rm -rf "$build"
}

# ISA-L first (its own lock and cache); its prefix names its version and
# recipe, and so keys this build too.
isal=""
kind=""
if [[ $zlib_only -eq 1 ]]; then
  kind="zlib-"
else
  isal=$(bash "$here/isal.sh") || die "building ISA-L failed"
fi

mkdir -p "$cache"
exec 9>"$cache/.libarchive.lock"
flock 9

# --- the mirror, read from the machine's own apt sources ---------------------
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[[ -n "$codename" ]] || die "cannot tell this machine's Debian release"

# Prints "URI SUITE" for every apt source entry (one-line and deb822 styles).
apt_entries() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -r "$f" ]] || continue
    sed -e 's/#.*//' -e 's/\[[^]]*\]//g' "$f" |
      awk '$1 == "deb" || $1 == "deb-src" { print $2, $3 }'
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -r "$f" ]] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
         { uris = ""; suites = ""
           for (i = 1; i <= NF; i++) {
             line = $i; sub(/#.*/, "", line)
             if (line ~ /^URIs:/)   { sub(/^URIs:[ \t]*/, "", line); uris = line }
             if (line ~ /^Suites:/) { sub(/^Suites:[ \t]*/, "", line); suites = line }
           }
           nu = split(uris, u, /[ \t]+/); ns = split(suites, s, /[ \t]+/)
           for (a = 1; a <= nu; a++) for (b = 1; b <= ns; b++)
             if (u[a] != "" && s[b] != "") print u[a], s[b] }' "$f"
  done
}
mirror=$(apt_entries | awk -v s="$codename" '$2 == s { print $1; exit }')
security=$(apt_entries | awk -v s="$codename-security" '$2 == s { print $1; exit }')
[[ -n "$mirror" ]] || die "no Debian mirror for '$codename' found in this machine's apt sources"
mirror=${mirror%/}; security=${security%/}

keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[[ -r "$keyring" ]] || die "the Debian archive keyring ($keyring) is missing: install debian-archive-keyring"

# --- private apt configuration ----------------------------------------------
apt_dir="$cache/apt"
mkdir -p "$apt_dir"/{etc/sources.list.d,etc/preferences.d,state/lists/partial,cache/archives/partial}
{
  echo "deb-src [signed-by=$keyring] $mirror trixie main"
  [[ -n "$security" ]] && echo "deb-src [signed-by=$keyring] $security trixie-security main"
} > "$apt_dir/etc/sources.list"
apt_opts=(
  -o "Dir::Etc::SourceList=$apt_dir/etc/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/etc/sources.list.d"
  -o "Dir::Etc::Preferences=$apt_dir/etc/preferences"
  -o "Dir::Etc::PreferencesParts=$apt_dir/etc/preferences.d"
  -o "Dir::State=$apt_dir/state"
  -o "Dir::Cache=$apt_dir/cache"
  -o "Dir::State::Status=/var/lib/dpkg/status"
  -o "APT::Sandbox::User=root"
  -o "Debug::NoLocking=1"
)

# Refresh the source index at most once a day; work offline from the cache.
stamp="$apt_dir/state/updated"
if [[ ! -e "$stamp" || -n $(find "$stamp" -mmin +1440 2>/dev/null) ]]; then
  if apt-get "${apt_opts[@]}" -qq update >"$apt_dir/update.log" 2>&1; then
    touch "$stamp"
  else
    log "could not refresh the trixie source index (see $apt_dir/update.log)"
  fi
fi

version=$(apt-cache "${apt_opts[@]}" showsrc libarchive 2>/dev/null |
  awk '/^Version:/ { print $2 }' | grep -E "^$UPSTREAM-" |
  sort -u | { best=""; while read -r v; do
      if [[ -z "$best" ]] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
    done; echo "$best"; })
if [[ -z "$version" ]]; then
  # Offline: fall back to the newest build already in the cache.
  prefix=$(ls -d "$cache"/libarchive-"$kind$UPSTREAM"-*/ 2>/dev/null | sort -V | tail -n 1)
  [[ -n "$prefix" && -e "$prefix/lib/libarchive.a" ]] ||
    die "no libarchive $UPSTREAM source package can be had from the trixie sources of $mirror"
  log "offline: using the cached $(basename "$prefix")"
  prefix=${prefix%/}
  [[ $with_bsdtar -eq 0 || -x "$prefix/bsdtar/bin/bsdtar" ]] || build_bsdtar "$prefix"
  echo "$prefix"; exit 0
fi

# --- cache key: Debian revision + this script, its options and our patches --
recipe_hash=$( { cat "$0" "$here/libarchive-options.cmake" "$here"/libarchive-patches/*.patch;
                 basename "${isal:-zlib-only}"; } | sha256sum | cut -c1-12)
prefix="$cache/libarchive-$kind$version-$recipe_hash"
if [[ -e "$prefix/lib/libarchive.a" ]]; then
  [[ $with_bsdtar -eq 0 || -x "$prefix/bsdtar/bin/bsdtar" ]] || build_bsdtar "$prefix"
  echo "$prefix"; exit 0
fi

# --- fetch and unpack ---------------------------------------------------------
work="$prefix.work"
rm -rf "$work"; mkdir -p "$work/fetch"
log "fetching libarchive $version"
(cd "$work/fetch" && apt-get "${apt_opts[@]}" -qq --download-only source "libarchive=$version" >/dev/null 2>&1) ||
  die "apt-get source libarchive=$version failed"
dsc=$(ls "$work"/fetch/libarchive_*.dsc)
dpkg-source --no-check -x "$dsc" "$work/src" >/dev/null ||
  die "unpacking $dsc failed"
for p in "$here"/libarchive-patches/*.patch; do
  [[ -e "$p" ]] || continue
  log "applying $(basename "$p")"
  patch -d "$work/src" -p1 --quiet --forward < "$p" || die "patch $(basename "$p") does not apply"
done

# --- configure and build -----------------------------------------------------
log "building libarchive $version (static)"
configure_libarchive "$work/src" "$work/build" "$prefix" OFF "$isal" "$work/configure.log"

cmake --build "$work/build" -j "$(nproc)" >"$work/build.log" 2>&1 || die "build failed (see $work/build.log)"
cmake --install "$work/build" >"$work/install.log" 2>&1 || die "install failed (see $work/install.log)"
rm -f "$prefix"/lib/libarchive.so*
# Keep the source tree: the tests read libarchive's own sample archives.
rm -rf "$prefix/src"; mv "$work/src" "$prefix/src"
echo "$version" > "$prefix/debian-version"
[[ -z "$isal" ]] || echo "$isal" > "$prefix/isal-prefix"
rm -rf "$work"
log "libarchive $version ready in $prefix"
[[ $with_bsdtar -eq 0 ]] || build_bsdtar "$prefix"
echo "$prefix"
