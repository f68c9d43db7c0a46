#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds with warnings as errors, runs every
# test through ctest, compiles the Windows-side sources against the real Windows headers, runs
# the tests of Win32 behaviour as Windows programs under Wine, runs the demo and the cluster demo, builds and checks the Debian packages (installing them into the
# machine and purging them again), gives each fuzzer a short run, then runs the whole suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer and the concurrency tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs="$(nproc)"

cmake --preset default
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"
bash scripts/check-windows-compile.sh
WINE_TESTS_JOBS="$jobs" bash scripts/wine-tests.sh
build/default/framework/host/kivoagent demo
bash scripts/cluster-demo.sh
# The Debian packages: built, installed with apt-get, checked and purged (77: skipped, not root).
KIVO_JOBS="$jobs" bash tests/package/package-test.sh || [ $? -eq 77 ]

bash scripts/fuzz.sh "${KIVO_FUZZ_SECONDS:-20}"

cmake --preset asan
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

# The tests whose point is concurrency carry the ctest label `concurrency` (waits and mutexes,
# the single lock, the logger's per-thread queues, the native binding, entry points on several
# threads, the engine running resources side by side, faults and reloads); these targets hold
# them and what they run. A run that selects no test is an error.
cmake --preset tsan
cmake --build --preset tsan -j "$jobs" --target winplat_core_test klib_test klib_process_test agent_startup_test \
  host_engine_test kivoagent webspheremq mqsim
ctest --preset tsan -j "$jobs" -L concurrency --no-tests=error
