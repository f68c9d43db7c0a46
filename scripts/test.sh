#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds with warnings as errors, runs every
# test through ctest, compiles the Windows-side sources against the real Windows headers, runs
# the demo and the cluster demo, builds and checks the Debian packages (installing them into the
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
build/default/framework/host/kivoagent demo
bash scripts/cluster-demo.sh
# The Debian packages: built, installed with apt-get, checked and purged (77: skipped, not root).
KIVO_JOBS="$jobs" bash tests/package/package-test.sh || [ $? -eq 77 ]

bash scripts/fuzz.sh "${KIVO_FUZZ_SECONDS:-20}"

cmake --preset asan
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

# The tests whose point is concurrency: waits and mutexes, the logger's per-thread queues, entry
# points on several threads, and the engine running resources side by side.
cmake --preset tsan
cmake --build --preset tsan -j "$jobs" --target winplat_core_test klib_test agent_startup_test host_engine_test \
  kivoagent webspheremq mqsim
ctest --preset tsan -j "$jobs" \
  -R '^(Mutex|Waits|Threads|SyncObjectTest|SingleLock|LoggerTest|NtDllBindingTest|StartupTest)\.|^EngineTest\.(TwoResources|FaultIsRestarted|ReloadStarts)'
