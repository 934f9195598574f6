#!/usr/bin/env bash
# Fetches Debian's ISA-L source package (libisal 2.30.0, as Debian 12 carries
# it) through a private apt configuration, and builds its static library with
# the same hardening flags as libarchive, for the ZIP reader's raw-deflate
# decoder and the CRC-32 of ZIP, RAR and RAR5 entry data, with our patches in
# scripts/isal-patches/. The result is cached per machine, keyed by the Debian
# revision and by this script and its patches; the system's own apt setup is
# never touched.
#
# Usage: scripts/isal.sh
# Prints the install prefix (include/isa-l/*.h, lib/libisal.a, src/,
# debian-version, debian-source) on stdout.
set -euo pipefail
shopt -s nullglob

UPSTREAM=2.30.0
SUITE=bookworm
here=$(cd "$(dirname "$0")" && pwd)
cache=${QUORVANE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quorvane}

log() { echo "isal.sh: $*" >&2; }
die() { log "$*"; exit 1; }

command -v nasm >/dev/null || die "nasm is missing: install Debian's nasm (scripts/deps.sh build)"

mkdir -p "$cache"
exec 9>"$cache/.isal.lock"
flock 9

# --- the mirror, read from the machine's own apt sources ---------------------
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
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[[ -n "$codename" ]] || die "cannot tell this machine's Debian release"
mirror=$(apt_entries | awk -v s="$codename" '$2 == s { print $1; exit }')
[[ -n "$mirror" ]] || die "no Debian mirror for '$codename' found in this machine's apt sources"
mirror=${mirror%/}

keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[[ -r "$keyring" ]] || die "the Debian archive keyring ($keyring) is missing: install debian-archive-keyring"

# --- private apt configuration ----------------------------------------------
apt_dir="$cache/apt-$SUITE"
mkdir -p "$apt_dir"/{etc/sources.list.d,etc/preferences.d,state/lists/partial,cache/archives/partial}
echo "deb-src [signed-by=$keyring] $mirror $SUITE main" > "$apt_dir/etc/sources.list"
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
    log "could not refresh the $SUITE source index (see $apt_dir/update.log)"
  fi
fi

version=$(apt-cache "${apt_opts[@]}" showsrc libisal 2>/dev/null |
  awk '/^Version:/ { print $2 }' | grep -E "^$UPSTREAM-" |
  sort -u | { best=""; while read -r v; do
      if [[ -z "$best" ]] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
    done; echo "$best"; })
recipe_hash=$(cat "$0" "$here"/isal-patches/*.patch | sha256sum | cut -c1-12)
if [[ -z "$version" ]]; then
  # Offline: fall back to the newest build of this recipe already in the cache.
  prefix=$(ls -d "$cache"/isal-"$UPSTREAM"-*-"$recipe_hash"/ 2>/dev/null | sort -V | tail -n 1)
  [[ -n "$prefix" && -e "$prefix/lib/libisal.a" ]] ||
    die "no libisal $UPSTREAM source package can be had from the $SUITE sources of $mirror"
  log "offline: using the cached $(basename "$prefix")"
  echo "${prefix%/}"; exit 0
fi

# --- cache key: Debian revision + this script ----------------------------------
prefix="$cache/isal-$version-$recipe_hash"
if [[ -e "$prefix/lib/libisal.a" ]]; then
  echo "$prefix"; exit 0
fi

# --- fetch and unpack ---------------------------------------------------------
work="$prefix.work"
rm -rf "$work"; mkdir -p "$work/fetch"
log "fetching libisal $version"
(cd "$work/fetch" && apt-get "${apt_opts[@]}" -qq --download-only source "libisal=$version" >/dev/null 2>&1) ||
  die "apt-get source libisal=$version failed"
dsc=$(ls "$work"/fetch/libisal_*.dsc)
dpkg-source --no-check -x "$dsc" "$work/src" >/dev/null ||
  die "unpacking $dsc failed"
for p in "$here"/isal-patches/*.patch; do
  log "applying $(basename "$p")"
  patch -d "$work/src" -p1 --quiet --forward < "$p" || die "patch $(basename "$p") does not apply"
done

# --- build -------------------------------------------------------------------
# Makefile.unx builds bin/isa-l.a; the C parts get libarchive's hardening
# flags, and -fPIE, as the program is a (static) PIE. The assembly is built by
# nasm; each of its objects must carry the IBT/SHSTK marks the rest has.
log "building libisal $version (static)"
make -C "$work/src" -f Makefile.unx -j "$(nproc)" lib \
  CFLAGS_="-O2 -g -fPIE -fstack-protector-strong -fstack-clash-protection -fcf-protection -D_FORTIFY_SOURCE=2" \
  >"$work/build.log" 2>&1 || die "build failed (see $work/build.log)"
[[ -e "$work/src/bin/isa-l.a" ]] || die "the build left no bin/isa-l.a (see $work/build.log)"

mkdir -p "$prefix/lib" "$prefix/include/isa-l"
install -m 0644 "$work/src/bin/isa-l.a" "$prefix/lib/libisal.a"
install -m 0644 "$work/src/include"/*.h "$prefix/include/isa-l/"
# Keep the source tree: the bill of materials reads its Debian copyright file.
rm -rf "$prefix/src"; mv "$work/src" "$prefix/src"
echo "$version" > "$prefix/debian-version"
echo "libisal" > "$prefix/debian-source"
rm -rf "$work"
log "libisal $version ready in $prefix"
echo "$prefix"
