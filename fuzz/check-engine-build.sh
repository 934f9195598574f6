#!/usr/bin/env bash
# Runs .clusterfuzzlite/build.sh as a fuzzing engine would (OSS-Fuzz's
# variables and flags, clang 14 and libFuzzer) into a scratch $OUT, for
# each sanitizer asked for, and checks what it left: every fuzz target
# (each fuzz/fuzz_*.cpp), its seed corpus and options, the dictionary its
# options name, no shared library the engine's runner lacks; then runs
# every target over the inputs kept in fuzz/regressions/ and, briefly, on
# its seeds, with the options build.sh wrote. A failed build, a missing
# file or a finding fails the run.
#
# Usage: fuzz/check-engine-build.sh SCRATCH SECONDS [SANITIZER...]
#   SANITIZER: address (the default), undefined, memory
#   make fuzz-oss                                 address, 10 s per target (CI)
#   make fuzz-oss OSS_SANITIZERS="address undefined"
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
scratch=${1:?usage: fuzz/check-engine-build.sh SCRATCH SECONDS [SANITIZER...]}
seconds=${2:?usage: fuzz/check-engine-build.sh SCRATCH SECONDS [SANITIZER...]}
shift 2
sanitizers=("$@")
[[ ${#sanitizers[@]} -gt 0 ]] || sanitizers=(address)
mkdir -p "$scratch"
scratch=$(cd "$scratch" && pwd)

log() { echo "check-engine-build.sh: $*" >&2; }
fail() { log "$*"; failures=$((failures + 1)); }
failures=0

# The flags OSS-Fuzz's build image sets for each sanitizer (its
# infra/base-images/base-builder), with libFuzzer as the engine.
common="-O1 -fno-omit-frame-pointer -gline-tables-only -DFUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION"
ubsan_checks="array-bounds,bool,builtin,enum,float-divide-by-zero,function,integer-divide-by-zero,null,object-size,return,returns-nonnull-attribute,shift,signed-integer-overflow,unsigned-integer-overflow,unreachable,vla-bound,vptr"
ubsan_fatal="array-bounds,bool,builtin,enum,float-divide-by-zero,function,integer-divide-by-zero,null,object-size,return,returns-nonnull-attribute,shift,signed-integer-overflow,unreachable,vla-bound,vptr"
sanitizer_flags() {
  case $1 in
    address) echo "-fsanitize=address -fsanitize-address-use-after-scope" ;;
    undefined) echo "-fsanitize=$ubsan_checks -fno-sanitize-recover=$ubsan_fatal" ;;
    memory) echo "-fsanitize=memory -fsanitize-memory-track-origins" ;;
    *) log "unknown sanitizer $1"; exit 2 ;;
  esac
}
# The options the engine runs targets with (ClusterFuzz's defaults, as far
# as they matter here).
runtime_options() {
  case $1 in
    address) echo "ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:max_allocation_size_mb=512:handle_abort=1:symbolize=1" ;;
    undefined) echo "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:silence_unsigned_overflow=1:symbolize=1" ;;
    memory) echo "MSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:symbolize=1" ;;
  esac
}

# The engine's image has the checkout in $SRC and Debian's unpacked
# libarchive source package beside it, not yet patched. Here that package
# is the cached tree scripts/libarchive.sh made, with our patches taken
# off again, so that build.sh applies them as it does in the image.
src="$scratch/src"
rm -rf "$src"; mkdir -p "$src"
release=$(bash "$root/scripts/libarchive.sh")
cp -a "$release/src" "$src/libarchive-debian"
patches=("$root"/scripts/libarchive-patches/*.patch)
for (( i = ${#patches[@]} - 1; i >= 0; i-- )); do
  patch -d "$src/libarchive-debian" -p1 -R --quiet < "${patches[i]}" ||
    { log "$(basename "${patches[i]}") does not come off the cached tree"; exit 1; }
done

targets=()
for source in "$root"/fuzz/fuzz_*.cpp; do targets+=("$(basename "$source" .cpp)"); done

summary="$scratch/summary.txt"
: > "$summary"
for sanitizer in "${sanitizers[@]}"; do
  out="$scratch/out-$sanitizer"
  rm -rf "$out"; mkdir -p "$out"
  flags="$common $(sanitizer_flags "$sanitizer") -fsanitize=fuzzer-no-link"
  started=$(date +%s)
  log "build.sh with SANITIZER=$sanitizer"
  if ! (cd "$root" && env -i PATH="$PATH" HOME="$HOME" ${QUORVANE_CACHE:+QUORVANE_CACHE="$QUORVANE_CACHE"} \
          CC=clang-14 CXX=clang++-14 CFLAGS="$flags" CXXFLAGS="$flags" \
          LIB_FUZZING_ENGINE=-fsanitize=fuzzer SANITIZER="$sanitizer" SRC="$src" OUT="$out" \
          bash .clusterfuzzlite/build.sh) >"$scratch/build-$sanitizer.log" 2>&1; then
    tail -n 40 "$scratch/build-$sanitizer.log" >&2
    fail "build.sh failed with SANITIZER=$sanitizer (see $scratch/build-$sanitizer.log)"
    echo "$sanitizer: build FAILED" >> "$summary"
    continue
  fi
  echo "$sanitizer: built in $(( $(date +%s) - started ))s" | tee -a "$summary"

  export "$(runtime_options "$sanitizer")"
  for target in "${targets[@]}"; do
    bin="$out/$target"
    [[ -x "$bin" ]] || { fail "$target is not in \$OUT"; continue; }
    [[ -s "$out/${target}_seed_corpus.zip" ]] || fail "${target}_seed_corpus.zip is not in \$OUT"
    [[ -s "$out/$target.options" ]] || { fail "$target.options is not in \$OUT"; continue; }
    # The engine's runner has glibc and the C++ runtime, nothing else of ours.
    if ldd "$bin" | grep -E 'lib(z|bz2|lzma|zstd|nettle|archive)\.so' >&2; then
      fail "$target links a library the engine's runner lacks"
    fi
    # The options file's [libfuzzer] section, as flags.
    options=()
    while IFS= read -r line; do options+=("$line"); done < <(
      awk -F' *= *' '/^\[/ { section = $0; next } section == "[libfuzzer]" && NF == 2 { print "-" $1 "=" $2 }' \
        "$out/$target.options")
    dict=$(awk -F' *= *' '$1 == "dict" { print $2 }' "$out/$target.options")
    if [[ -n "$dict" ]]; then
      [[ -s "$out/$dict" ]] || fail "$target.options names $dict, which is not in \$OUT"
      options=("${options[@]/#-dict=/-dict=$out/}")
    fi
    case $target in
      fuzz_archive | fuzz_commands | fuzz_archive_layout | fuzz_entry_key_decode)
        [[ -n "$dict" ]] || fail "$target has no dictionary" ;;
    esac

    corpus="$scratch/corpus-$sanitizer/$target"
    rm -rf "$corpus"; mkdir -p "$corpus"
    python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' \
      "$out/${target}_seed_corpus.zip" "$corpus"
    # The kept inputs: a target's own, and every archive input for the
    # targets that read archives.
    shopt -s nullglob
    kept=("$here/regressions/$target"/*)
    case $target in
      fuzz_commands | fuzz_archive_layout) kept+=("$here/regressions/fuzz_archive"/*) ;;
    esac
    shopt -u nullglob
    log "$target ($sanitizer): ${#kept[@]} kept input(s), then ${seconds}s on its seeds"
    artifacts="$scratch/artifacts-$sanitizer/$target/"
    mkdir -p "$artifacts"
    logfile="$scratch/$target-$sanitizer.log"
    if [[ ${#kept[@]} -gt 0 ]] && ! "$bin" "${options[@]}" -artifact_prefix="$artifacts" "${kept[@]}" >"$logfile" 2>&1; then
      tail -n 30 "$logfile" >&2
      fail "$target ($sanitizer) fails on a kept input (see $logfile)"
      echo "$sanitizer: $target FAILED on a kept input" >> "$summary"
      continue
    fi
    if "$bin" "${options[@]}" -artifact_prefix="$artifacts" -max_total_time="$seconds" -timeout=25 \
         -rss_limit_mb=2560 -print_final_stats=1 "$corpus" >"$logfile" 2>&1; then
      runs=$(awk '/stat::number_of_executed_units/ { print $2 }' "$logfile")
      echo "$sanitizer: $target clean, ${runs:-0} executions in ${seconds}s" | tee -a "$summary"
    else
      grep -hE 'ERROR|SUMMARY|runtime error|Test unit written' "$logfile" | head -n 20 >&2 || true
      fail "$target ($sanitizer) failed while fuzzing (see $logfile; the input is in $artifacts)"
      echo "$sanitizer: $target FAILED" >> "$summary"
    fi
  done
done
echo "engine build: ${#sanitizers[@]} sanitizer(s), ${#targets[@]} targets, $failures failure(s)"
[[ $failures -eq 0 ]]
