#!/usr/bin/env bash
# Failover time of the queue manager in a real two-node cluster with fencing: runs the two-node
# cluster test RUNS times (default 5; root, the default build) and tabulates, per run, the time
# from the SIGKILL of the running node to a monitor saying online on the survivor, the graceful
# move and the whole cycle; the survivor's logs say when corosync formed the new membership, when
# the start began and when the first monitor said online, the power switch when it fenced the
# node. CLUSTER_TOKEN_MS sets corosync's token (default 1000 ms).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
runs=${1:-5}
target=6
printf '| run | failover (kill to online) | new membership | fenced | start begun | first monitor ok | move | whole cycle |\n'
printf '|---:|---:|---:|---:|---:|---:|---:|---:|\n'
times=()
for ((i = 1; i <= runs; i++)); do
  out=$(bash tests/pacemaker/two-node.sh 2>&1)
  status=$?
  failover=$(sed -n 's/^failover time: \([0-9.]*\) s.*/\1/p' <<< "$out")
  move=$(sed -n 's/^move time: \([0-9.]*\) s.*/\1/p' <<< "$out")
  cycle=$(sed -n 's/^two-node cycle: \([0-9.]*\) s.*/\1/p' <<< "$out")
  fenced=$(sed -n 's/^ok: .* fenced by .* \([0-9.]*\) s after the kill.*/\1/p' <<< "$out")
  read -r membership start monitor < <(sed -n \
    's/^failover breakdown: new membership \([0-9.?]*\) s, start begun \([0-9.?]*\) s, first monitor ok \([0-9.?]*\) s.*/\1 \2 \3/p' <<< "$out")
  if [ "$status" -ne 0 ] || [ -z "$failover" ]; then
    echo "run $i failed (exit $status):"
    tail -n 30 <<< "$out"
    exit 1
  fi
  times+=("$failover")
  printf '| %d | %s s | %s s | %s s | %s s | %s s | %s s | %s s |\n' "$i" "$failover" "${membership:-?}" "${fenced:-?}" "${start:-?}" \
    "${monitor:-?}" "$move" "$cycle"
done
printf '%s\n' "${times[@]}" | sort -n | awk -v target="$target" -v token="${CLUSTER_TOKEN_MS:-1000}" '
  { t[NR] = $1 }
  END {
    median = (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
    printf "\nfailover over %d runs at token %s ms: min %.2f s, median %.2f s, max %.2f s; target <= %d s: %s\n",
      NR, token, t[1], median, t[NR], target, (t[NR] <= target) ? "met" : "NOT met"
  }'
