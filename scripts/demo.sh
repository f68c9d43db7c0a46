#!/usr/bin/env bash
# The main job: builds the project and runs the host program's demo lifecycle against a fresh
# simulated MQ installation.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default
cmake --build --preset default -j "$(nproc)"
host=build/default/framework/host/kivoagent
if [ ! -x "$host" ]; then
  echo "demo: the build did not produce the host program $host" >&2
  exit 1
fi
exec "$host" demo "$@"
