#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each for SECONDS (default 20),
# all at once, each over a fresh copy of its seed corpus in tests/fuzz/corpus/. Exits non-zero
# when any of them finds a crash, a leak or a timeout; the input is kept in build/fuzz/artifacts/.
# Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-20}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [SECONDS]" >&2
  exit 2
fi

# clang and its libFuzzer runtime (Debian: clang, libclang-rt-14-dev).
if ! command -v clang++ >/dev/null || ! echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
    clang++ -x c++ -fsanitize=fuzzer -o /dev/null - 2>/dev/null; then
  echo "fuzz: clang++ with libFuzzer is needed (Debian packages clang and libclang-rt-14-dev)" >&2
  exit 2
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

bin=build/fuzz/tests/fuzz
work=build/fuzz/work
artifacts=build/fuzz/artifacts
rm -rf "$work" "$artifacts"
mkdir -p "$work" "$artifacts"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

targets=(parse_attrib match_process decrypt_password program_exists printf config)
# Each fuzzer's exit code goes to a file of its own: a fuzzer that ends at once leaves its pid to
# the next one started, so a wait by pid could report another fuzzer's result.
for target in "${targets[@]}"; do
  mkdir -p "$work/$target" "$artifacts/$target"
  cp tests/fuzz/corpus/"$target"/* "$work/$target/"
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$artifacts/$target/")
  case "$target" in
    # Long enough to reach the refusal of texts beyond the decoding buffer.
    decrypt_password) options+=(-max_len=12000) ;;
    config) options+=(-dict=tests/fuzz/config.dict) ;;
  esac
  rm -f "$work/$target.rc"
  (
    status=0
    "$bin/fuzz_$target" "${options[@]}" "$work/$target" >"$work/$target.log" 2>&1 || status=$?
    echo "$status" >"$work/$target.rc"
  ) &
done
wait

failed=0
for target in "${targets[@]}"; do
  if [ "$(cat "$work/$target.rc" 2>/dev/null)" = 0 ]; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log")
    echo "fuzz_$target: clean, ${runs:-?} inputs in ${seconds}s"
  else
    failed=1
    echo "fuzz_$target: FAILED (log: $work/$target.log, input in $artifacts/$target/)" >&2
    grep -E -A30 'ERROR|runtime error|fuzz property violated' "$work/$target.log" | head -60 >&2 || true
  fi
done
exit "$failed"
