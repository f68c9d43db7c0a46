#!/usr/bin/env bash
# Builds the tests of Win32 behaviour (tests/wine) as 32-bit Windows programs and runs them under
# Wine; ends with one line "wine tests: P passed, F failed, S skipped", non-zero on any failure.
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${WINE_TESTS_BUILD:-$root/build/wine}"
jobs="${WINE_TESTS_JOBS:-6}"

for tool in wine i686-w64-mingw32-g++-posix cmake; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "wine-tests: $tool not found (scripts/setup.sh installs it)" >&2
    echo "wine tests: 0 passed, 1 failed, 0 skipped"
    exit 2
  fi
done
if [ ! -d /usr/src/googletest ]; then
  echo "wine-tests: /usr/src/googletest not found (Debian package googletest)" >&2
  echo "wine tests: 0 passed, 1 failed, 0 skipped"
  exit 2
fi

mkdir -p "$build"
if ! cmake -S "$root/tests/wine" -B "$build" -G Ninja \
       -DCMAKE_TOOLCHAIN_FILE="$root/tests/wine/toolchain-i686-mingw.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/configure.log" 2>&1 ||
   ! cmake --build "$build" -j "$jobs" >"$build/build.log" 2>&1; then
  cat "$build/configure.log" "$build/build.log" 2>/dev/null | tail -40 >&2
  echo "wine-tests: the build failed ($build/build.log)" >&2
  echo "wine tests: 0 passed, 1 failed, 0 skipped"
  exit 1
fi

# A prefix of the build's own, so runs share no state with anyone's Wine; made on first use.
export WINEPREFIX="$build/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"

passed=0 failed=0 skipped=0 status=0
for program in "$build"/*.exe; do
  name="$(basename "$program" .exe)"
  xml="$build/$name.xml"
  rm -f "$xml"
  echo "wine-tests: $name"
  wine "$program" --gtest_output="xml:$(winepath -w "$xml" 2>/dev/null)" >"$build/$name.log" 2>&1
  rc=$?
  grep -E '^\[  (FAILED|SKIPPED) +\] [A-Za-z][^ ]*$' "$build/$name.log" | sort -u
  if [ ! -s "$xml" ]; then
    echo "wine-tests: $name ended with $rc before writing its results ($build/$name.log)" >&2
    tail -20 "$build/$name.log" >&2
    failed=$((failed + 1)); status=1
    continue
  fi
  # The totals of the program's report: tests, failures, skipped (disabled ones are not run).
  read -r t f s d < <(sed -n 's/.*<testsuites tests="\([0-9]*\)" failures="\([0-9]*\)" disabled="\([0-9]*\)".*/\1 \2 0 \3/p' "$xml" | head -1)
  s="$(grep -c '<skipped' "$xml")"
  passed=$((passed + t - d - f - s)); failed=$((failed + f)); skipped=$((skipped + s))
  if [ "$rc" -ne 0 ] || [ "$f" -ne 0 ]; then status=1; fi
done

echo "wine tests: $passed passed, $failed failed, $skipped skipped"
exit "$status"
