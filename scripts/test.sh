#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds with warnings as errors, runs every
# test through ctest, compiles the Windows-side sources against the real Windows headers, and
# finally runs the demo, which must pass too.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default
cmake --build --preset default -j "$(nproc)"
ctest --preset default -j "$(nproc)"
bash scripts/check-windows-compile.sh
build/default/framework/host/kivoagent demo
