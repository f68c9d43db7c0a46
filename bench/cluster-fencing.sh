#!/usr/bin/env bash
# Times of the fencing cases in a real two-node cluster: runs the fencing cluster test
# (tests/pacemaker/fencing.sh) RUNS times (default 5; root, the default build) and tabulates, per
# run, for corosync frozen on the running node the power-off and the queue manager online on the
# other node (seconds after the SIGSTOP), for the stop that cannot end the queue manager the
# failed stop, the power-off and online (seconds after the move that asked for the stop), and for
# the network cut which node was powered off and when.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
runs=${1:-5}
printf '| run | frozen corosync: fenced | online | unstoppable stop: stop failed | fenced | online | network cut: fenced |\n'
printf '|---:|---:|---:|---:|---:|---:|---|\n'
for ((i = 1; i <= runs; i++)); do
  out=$(bash tests/pacemaker/fencing.sh 2>&1)
  status=$?
  if [ "$status" -ne 0 ]; then
    echo "run $i failed (exit $status):"
    tail -n 30 <<< "$out"
    exit 1
  fi
  frozen_off=$(sed -n 's/^ok: frozen corosync: .* powered off by .* at \([0-9.]*\) s,.*/\1/p' <<< "$out")
  frozen_on=$(sed -n 's/^frozen corosync: .* online on .* \([0-9.]*\) s after.*/\1/p' <<< "$out")
  stop_failed=$(sed -n 's/^ok: unstoppable stop: the stop on .* failed at \([0-9.]*\) s.*/\1/p' <<< "$out")
  stop_off=$(sed -n 's/^ok: unstoppable stop: .* powered off by .* at \([0-9.]*\) s,.*/\1/p' <<< "$out")
  stop_on=$(sed -n 's/^unstoppable stop: .* online on .* \([0-9.]*\) s after.*/\1/p' <<< "$out")
  cut=$(sed -n 's/^network cut: \(.*\); $/\1/p' <<< "$out")
  printf '| %d | %s s | %s s | %s s | %s s | %s s | %s |\n' "$i" "${frozen_off:-?}" "${frozen_on:-?}" \
    "${stop_failed:-?}" "${stop_off:-?}" "${stop_on:-?}" "${cut:-?}"
done
