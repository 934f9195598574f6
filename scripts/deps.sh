#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, and only the
# ones that are missing. Usage: scripts/deps.sh [--list] [build|test|bench|fuzz]...
# (--list prints the groups' packages, one a line, and installs nothing)
# build: what building and running the program need (make demo); test: that
# and every tool the tests run (make build, make check).
set -euo pipefail

build_pkgs=(g++ make cmake pkg-config dpkg-dev debian-archive-keyring xz-utils
            zlib1g-dev libbz2-dev liblzma-dev libzstd-dev nettle-dev)
# The bill of materials, the copyright file and the package are written by
# the scripts in packaging/.
build_pkgs+=(python3)
# ISA-L's assembly (scripts/isal.sh) is built with nasm.
build_pkgs+=(nasm)
test_pkgs=(libgtest-dev python3 strace unar zstd)
# Info-ZIP's zip writes layouts the layout tests must accept.
test_pkgs+=(zip)
# unzip and 7-Zip are readers the tests hold fixtures to.
test_pkgs+=(unzip 7zip)
# The Node.js client (clients/node) is run by the tests, and packed with npm;
# a Node.js that carries its own npm (as the upstream builds do) needs no other.
test_pkgs+=(nodejs)
command -v npm >/dev/null || test_pkgs+=(npm)
# The manual page is rendered and linted by the tests.
test_pkgs+=(groff-base mandoc man-db)
# The Python client is type-checked by the tests.
test_pkgs+=(mypy)
# The Python client is installed with pip into a scratch environment, offline:
# the build backend (setuptools and wheel) comes from Debian.
test_pkgs+=(python3-venv python3-pip python3-setuptools python3-wheel)
# The Debian package is checked by lintian.
test_pkgs+=(lintian)
# The extractors that show two entries of one path written to one file.
test_pkgs+=(unzip 7zip libarchive-tools)
fuzz_pkgs=(clang-14 libclang-rt-14-dev)
bench_pkgs=(hyperfine 7zip unzip libarchive-tools gnuplot-nox time)

list_only=0
if [[ "${1:-}" == --list ]]; then
  list_only=1
  shift
fi

wanted=()
for group in "${@:-build}"; do
  case "$group" in
    build) wanted+=("${build_pkgs[@]}") ;;
    test)  wanted+=("${build_pkgs[@]}" "${test_pkgs[@]}") ;;
    fuzz)  wanted+=("${fuzz_pkgs[@]}") ;;
    bench) wanted+=("${bench_pkgs[@]}") ;;
    *) echo "deps.sh: unknown group '$group'" >&2; exit 2 ;;
  esac
done

if [[ $list_only -eq 1 ]]; then
  printf '%s\n' "${wanted[@]}" | awk '!seen[$0]++'
  exit 0
fi

missing=()
for p in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
  [[ "$status" == ii* ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

# De-duplicate while keeping order.
readarray -t missing < <(printf '%s\n' "${missing[@]}" | awk '!seen[$0]++')

if [[ $(id -u) -eq 0 ]]; then
  sudo=()
elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
  sudo=(sudo -n)
else
  echo "deps.sh: these Debian packages are needed; install them as root:" >&2
  echo "  apt-get install ${missing[*]}" >&2
  exit 1
fi

echo "deps.sh: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq >/dev/null
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
