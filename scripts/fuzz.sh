#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz (clang, ASan + UBSan; the fuzz
# preset) and runs each for the given time, one after the other, under nice.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target...]
#   Each target starts from its committed corpus (tests/fuzz/corpus/<target>);
#   inputs it finds go to build-fuzz/corpus/<target>, crashes and leaks to
#   build-fuzz/artifacts/<target>/ (copy a crash into the committed corpus once
#   it is fixed: scripts/test.sh then checks it in every build).
# Prints one line per target: executions, new inputs, crashes/leaks.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true

cmake --preset fuzz >/dev/null
cmake --build build-fuzz --target fuzz_targets -j "$(nproc)" >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(fuzz_template_decode fuzz_template_match fuzz_template_files
           fuzz_frame_conversion fuzz_host_config fuzz_stored_print)
fi
# Targets that use the module's fixed paths run in the private mount namespace.
isolated=(fuzz_template_files)

export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}print_stacktrace=1"
status=0
for t in "${targets[@]}"; do
  corpus=build-fuzz/corpus/$t
  artifacts=build-fuzz/artifacts/$t
  log=build-fuzz/fuzz-$t.log
  mkdir -p "$corpus" "$artifacts"
  run=()
  for i in "${isolated[@]}"; do
    [ "$i" = "$t" ] && run=(tests/support/isolate)
  done
  set +e
  nice -n 10 "${run[@]}" "build-fuzz/tests/fuzz/$t" -max_total_time="$seconds" \
    -print_final_stats=1 -artifact_prefix="$artifacts/" -close_fd_mask=1 \
    "$corpus" "tests/fuzz/corpus/$t" >"$log" 2>&1
  rc=$?
  set -e
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  # crash-, leak-, oom- and timeout- files are findings; slow-unit- files only
  # mark inputs that took more than 10 s (libFuzzer's report).
  found=$(find "$artifacts" -type f ! -name 'slow-unit-*' | wc -l)
  slow=$(find "$artifacts" -type f -name 'slow-unit-*' | wc -l)
  new=$(find "$corpus" -type f | wc -l)
  printf '%-24s %10s executions in %ss, %4s inputs in its corpus, %s crashes/leaks, %s slow inputs (exit %s)\n' \
    "$t" "$runs" "$seconds" "$new" "$found" "$slow" "$rc"
  [ "$rc" -eq 0 ] && [ "$found" -eq 0 ] || status=1
done
exit $status
