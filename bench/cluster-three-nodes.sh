#!/usr/bin/env bash
# Failover time of several queue managers in a real three-node cluster with fencing: runs the
# three-node cluster test (tests/pacemaker/three-node.sh) RUNS times (default 5; root, the default
# build) and tabulates, per run, the time from the SIGKILL of the node running most of them to the
# last of them monitored online on a survivor, and where it went (from the survivors' logs).
# KIVO_QM_COUNT sets how many queue managers (default 5), CLUSTER_TOKEN_MS corosync's token
# (default 1000 ms), CLUSTER_TOKEN_COEFFICIENT_MS its per-node lengthening (harness default 0;
# corosync's own default is 650).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
runs=${1:-5}
printf '| run | failover (kill to all online) | new membership | power-off | starts begun | last monitor ok | killed node ran |\n'
printf '|---:|---:|---:|---:|---:|---:|---:|\n'
times=()
for ((i = 1; i <= runs; i++)); do
  out=$(bash tests/pacemaker/three-node.sh 2>&1)
  status=$?
  failover=$(sed -n 's/^failover time of [0-9]*: \([0-9.]*\) s.*/\1/p' <<< "$out")
  killed=$(sed -n 's/.*SIGKILL to [^ ]* init (\([0-9]*\) of.*/\1/p' <<< "$out")
  breakdown=$(sed -n 's/^failover breakdown: //p' <<< "$out")
  if [ "$status" -ne 0 ] || [ -z "$failover" ]; then
    echo "run $i failed (exit $status):"
    tail -n 30 <<< "$out"
    exit 1
  fi
  membership=$(sed -n 's/.*membership \([0-9.]*\) s.*/\1/p' <<< "$breakdown")
  off=$(sed -n 's/.*power-off \([0-9.]*\) s.*/\1/p' <<< "$breakdown")
  starts=$(grep -o 'start [0-9.]* s' <<< "$breakdown" | awk '{ print $2 }' | sort -n | paste -sd/)
  last=$(grep -o 'monitor [0-9.]* s' <<< "$breakdown" | awk '{ print $2 }' | sort -n | tail -n 1)
  times+=("$failover")
  printf '| %d | %s s | %s s | %s s | %s s | %s s | %s |\n' "$i" "$failover" "${membership:-?}" "${off:-?}" \
    "${starts:-?}" "${last:-?}" "${killed:-?}"
done
printf '%s\n' "${times[@]}" | sort -n | awk -v n="${KIVO_QM_COUNT:-5}" -v token="${CLUSTER_TOKEN_MS:-1000}" \
  -v coefficient="${CLUSTER_TOKEN_COEFFICIENT_MS:-0}" '
  { t[NR] = $1 }
  END {
    median = (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
    printf "\n%d queue managers, %d runs at token %s ms, coefficient %s ms: min %.2f s, median %.2f s, max %.2f s\n",
      n, NR, token, coefficient, t[1], median, t[NR]
  }'
