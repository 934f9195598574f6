#!/usr/bin/env bash
# Runs the fuzz targets built in BUILD (by `make fuzz`): first every kept
# regression input of a target (fuzz_archive's for every archive target),
# once each, then fuzzing for SECONDS from its seeds and its growing corpus
# (BUILD/corpus/<target>, kept between runs).
# A crash, a leak, a sanitizer report, a timeout or the memory limit stops
# the run with the input in BUILD/artifacts/<target>/ and a failing status.
# The executions and time of each target go to BUILD/fuzz-summary.txt.
#
# Usage: fuzz/run.sh BUILD SECONDS [TARGET...]
#   make fuzz-smoke                      about a minute per target (CI)
#   make fuzz-smoke FUZZ_SECONDS=3600    an hour per target
#   FUZZ_JOBS=2 fuzz/run.sh build-fuzz 3600 fuzz_archive   two processes
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: fuzz/run.sh BUILD SECONDS [TARGET...]}
seconds=${2:?usage: fuzz/run.sh BUILD SECONDS [TARGET...]}
shift 2
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(fuzz_entry_key_decode fuzz_entry_key_roundtrip fuzz_read_window fuzz_archive_layout fuzz_commands fuzz_archive fuzz_inflate_differential)
jobs=${FUZZ_JOBS:-1}
build=$(cd "$build" && pwd)

# Leaks are checked (libFuzzer's own detector); no recovery from UBSan.
# One allocation of more than 512 MiB fails (returns NULL) as it would under
# the sandbox's address-space limit, instead of ending the run.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1:max_allocation_size_mb=512}
# The few known benign UBSan sites in libarchive are in fuzz/ubsan.supp.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}:suppressions=$here/ubsan.supp

summary="$build/fuzz-summary.txt"
: > "$summary"
status=0
# fuzz_archive's libarchive takes its large blocks from large_blocks.cpp:
# first make sure that allocator still turns an overflow into a fault.
if ! "$build/large_blocks_test"; then
  echo "large_blocks_test: FAILED" | tee -a "$summary"
  exit 1
fi
for target in "${targets[@]}"; do
  bin="$build/$target"
  [[ -x "$bin" ]] || { echo "fuzz/run.sh: $bin is not built (make fuzz)" >&2; exit 2; }
  artifacts="$build/artifacts/$target/"
  corpus="$build/corpus/$target"
  mkdir -p "$artifacts" "$corpus"
  options=(-artifact_prefix="$artifacts" -timeout=30 -rss_limit_mb=2560 -malloc_limit_mb=2048
           -close_fd_mask=2 -print_final_stats=1)
  case $target in
    fuzz_archive | fuzz_commands) options+=(-dict="$here/archive.dict" -max_len=1048576) ;;
    # The layout check reads headers, never data: small files say it all.
    fuzz_archive_layout) options+=(-dict="$here/archive.dict" -max_len=262144) ;;
    fuzz_entry_key_decode) options+=(-dict="$here/entry_key.dict") ;;
    # A size byte and a dozen operations or so: long inputs only repeat
    # long reads, which cost the more the longer they are.
    fuzz_read_window) options+=(-max_len=64) ;;
    # Two chunk bytes and a deflate stream: a few KiB hold every block type.
    fuzz_inflate_differential) options+=(-max_len=8192) ;;
  esac

  # The kept regression inputs, each once: the target's own, and for the
  # other targets that read archives, fuzz_archive's too.
  shopt -s nullglob
  kept=("$here/regressions/$target"/*)
  case $target in
    fuzz_commands | fuzz_archive_layout) kept+=("$here/regressions/fuzz_archive"/*) ;;
  esac
  shopt -u nullglob
  if [[ ${#kept[@]} -gt 0 ]]; then
    echo "== $target: ${#kept[@]} regression input(s)"
    if ! "$bin" "${options[@]}" "${kept[@]}" >"$build/$target.regressions.log" 2>&1; then
      echo "fuzz/run.sh: $target fails on a kept regression input (see $build/$target.regressions.log)" >&2
      tail -n 40 "$build/$target.regressions.log" >&2
      echo "$target: FAILED on a kept regression input" | tee -a "$summary"
      status=1
      continue
    fi
  fi

  echo "== $target: fuzzing for ${seconds}s ($jobs process(es))"
  log="$build/$target.log"
  started=$(date +%s)
  # With -jobs the workers write fuzz-<n>.log into the working directory.
  workdir="$build/work/$target"
  rm -rf "$workdir"; mkdir -p "$workdir"
  run=("$bin" "${options[@]}" -max_total_time="$seconds" "$corpus" "$build/seeds/$target")
  [[ $jobs -le 1 ]] || run+=(-jobs="$jobs" -workers="$jobs")
  if (cd "$workdir" && "${run[@]}") >"$log" 2>&1; then
    result=clean
  else
    result=FAILED
    status=1
  fi
  elapsed=$(( $(date +%s) - started ))
  # The workers' own logs, if any, hold the counts (the main log repeats them).
  shopt -s nullglob
  logs=("$workdir"/fuzz-*.log)
  shopt -u nullglob
  [[ ${#logs[@]} -gt 0 ]] || logs=("$log")
  runs=$(awk '/stat::number_of_executed_units/ { n += $2 } END { print n + 0 }' "${logs[@]}")
  corpus_size=$(find "$corpus" -type f | wc -l)
  line="$target: $result, $runs executions in ${elapsed}s, corpus $corpus_size inputs"
  echo "$line" | tee -a "$summary"
  if [[ $result == FAILED ]]; then
    grep -hE 'ERROR|SUMMARY|runtime error|Test unit written' "${logs[@]}" | head -n 20 >&2 || true
    echo "fuzz/run.sh: see $log; the input is in $artifacts" >&2
  fi
done
failed=$(grep -c ': FAILED' "$summary" || true)
total=${#targets[@]}
echo "fuzz: $(( total - failed )) passed, $failed failed"
exit $status
