#!/usr/bin/env bash
# Soak run of the engine: builds bench_soak in build/soak, prepares its own local account (so a
# test suite running at the same time keeps its password) and runs it. Exits non-zero when a
# check fails. Options go to bench_soak: [--resources N] [--minutes M] [--scale S] [--seed X] [--keep DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "soak: needs root (it starts the MQ programs as another account)" >&2
  exit 2
fi
build=${KIVO_SOAK_BUILD:-build/soak}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_WERROR=ON -DKIVO_BUILD_BENCH=ON \
  -DKIVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_soak kivoagent mqsim webspheremq
secret="$build/soak-account.secret"
KIVO_TEST_ACCOUNT=${KIVO_SOAK_ACCOUNT:-kivosoak} bash tests/fixtures/test-account.sh "$secret"
trap 'rm -f "$secret"' EXIT
# The run is bounded by its own deadlines; this is the backstop should one of them be lost.
KIVO_TEST_ACCOUNT_FILE="$secret" timeout --signal=KILL 1800 "$build/bench/bench_soak" --minutes 10 --scale 5 "$@"
