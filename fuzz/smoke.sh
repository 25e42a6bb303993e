#!/usr/bin/env bash
# Builds the libFuzzer harnesses (fuzz preset) and runs each one for a while on a scratch copy
# of its seed corpus. Fails on any crash, sanitizer report, leak, timeout or out-of-memory.
#
#   fuzz/smoke.sh [SECONDS] [LIBFUZZER OPTION...]     SECONDS per harness, default 60
#
# Work files go to build/fuzz/smoke/<harness>/: corpus/ (the seeds plus what the run found),
# artifacts/ (crashers to minimise and check in under tests/fuzz_regressions/<harness>/), and
# fuzz.log. The committed corpus in fuzz/corpus/ is never written.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
shift $(( $# > 0 ? 1 : 0 ))
case "$seconds" in
  ''|*[!0-9]*) echo "smoke: SECONDS must be a whole number, not '$seconds'" >&2; exit 2 ;;
esac

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target decoder_fuzz run_fuzz

# UBSan aborts on its first report (the build says so too); a stack trace helps the triage.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

failed=()
for harness in decoder run; do
  work="build/fuzz/smoke/$harness"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp fuzz/corpus/"$harness"/* "$work/corpus/"

  echo "smoke: ${harness}_fuzz for ${seconds} s"
  status=0
  build/fuzz/fuzz/"${harness}_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$@" "$work/corpus" \
    >"$work/fuzz.log" 2>&1 || status=$?

  # The last status line (executions, cov:, ft:) and the final statistics.
  grep -E '^#[0-9]+' "$work/fuzz.log" | tail -n 1 || true
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$work/fuzz.log" || true

  reasons=()
  [ "$status" -eq 0 ] || reasons+=("exit status $status")
  if grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error:|SUMMARY: ' \
      "$work/fuzz.log"; then
    reasons+=("sanitizer or libFuzzer report")
  fi
  if [ -n "$(ls -A "$work/artifacts")" ]; then
    reasons+=("artifacts: $(ls "$work/artifacts" | tr '\n' ' ')")
  fi
  if [ "${#reasons[@]}" -gt 0 ]; then
    echo "smoke: ${harness}_fuzz FAILED (${reasons[*]}); log: $work/fuzz.log"
    grep -E -m 20 'ERROR:|runtime error:|SUMMARY:|^==[0-9]+==|decoder_fuzz:|run_fuzz:' "$work/fuzz.log" || true
    failed+=("$harness")
  fi
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "smoke: failed: ${failed[*]}. Minimise a crasher with" \
       "build/fuzz/fuzz/<harness>_fuzz -minimize_crash=1 -runs=100000 <artifact>, then add it to" \
       "tests/fuzz_regressions/<harness>/."
  exit 1
fi
echo "smoke: all harnesses clean"
