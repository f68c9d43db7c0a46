#!/usr/bin/env bash
# Runs the test suite under load to show that no verdict depends on the machine's speed: the
# default and the asan suites three times each with twice as many parallel tests as cores, then
# the default suite pinned to two cores, then the default and asan suites once more while a churn
# of short-lived processes wraps the kernel's process ids around pid_max again and again (so that
# a test taking an id for new, absent or gone for good fails). Prints one summary line per run
# (and how often the ids wrapped); exits non-zero when any run had a failure. Not part of
# scripts/test.sh: it takes a while.
# Usage: scripts/stress-tests.sh [ROUNDS]   (the builds must exist: run scripts/test.sh first)
set -uo pipefail
cd "$(dirname "$0")/.."
rounds="${1:-3}"
cores="$(nproc)"
logs="$(mktemp -d /tmp/kivo-stress-XXXXXX)"
failed=0

churn=build/default/tests/harness/pid_churn
for preset in default asan; do
  if [ ! -f "build/$preset/CTestTestfile.cmake" ]; then
    echo "stress: build/$preset is not built (cmake --preset $preset && cmake --build --preset $preset)" >&2
    exit 2
  fi
done

# One suite run: `label` names it in the summary, the rest is the command.
run() {
  local label="$1"
  shift
  local log="$logs/$label.log" start end summary
  start="$(date +%s)"
  "$@" >"$log" 2>&1
  local rc=$?
  end="$(date +%s)"
  summary="$(grep -E '^[0-9]+% tests passed' "$log" | tail -1)"
  [ -n "$summary" ] || summary="no summary (ctest exit code $rc)"
  local names
  names="$(sed -n '/The following tests FAILED:/,$p' "$log" | grep -E '^\s+[0-9]+ - ' | sed -E 's/^\s+[0-9]+ - //' |
    tr '\n' ';' | sed 's/;$//')"
  printf '%-16s %s, %ss%s\n' "$label" "$summary" "$((end - start))" "${names:+ -- failed: $names}"
  [ "$rc" -eq 0 ] || failed=1
}

jobs=$((cores * 2))
for preset in default asan; do
  for round in $(seq 1 "$rounds"); do
    run "$preset-j$jobs-$round" ctest --preset "$preset" -j "$jobs"
  done
done
run "default-2cores" taskset -c 0,1 ctest --preset default -j 4

if [ ! -x "$churn" ]; then
  echo "stress: $churn is not built (cmake --build --preset default)" >&2
  exit 2
fi
for preset in default asan; do
  "$churn" >"$logs/$preset-churn.count" 2>&1 &
  churner=$!
  run "$preset-j$jobs-churn" ctest --preset "$preset" -j "$jobs"
  kill -TERM "$churner"
  wait "$churner" || failed=1
  echo "                 $(cat "$logs/$preset-churn.count")"
done

echo "stress: logs in $logs"
exit "$failed"
