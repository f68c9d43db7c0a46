#!/usr/bin/env bash
# The cluster demo: a real two-node Pacemaker/Corosync cluster on this machine (each node in its
# own namespaces, the simulated MQ installation on storage both nodes see) runs queue manager QM1
# as ocf:kivo:WebSphereMQ, with fencing on (stonith-enabled=true and a test fence device, a power
# switch on the host that cuts a node off by killing its namespace's init); the node running it is
# killed, the other fences it and only then takes it over; the node rejoins and QM1 is moved back
# with crm_resource --move. Needs root. The last line says
# "cluster demo: PASSED ..." (exit 0) or "cluster demo: FAILED at step N ..." (exit 1).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
root=$(pwd)

step=0
begin() {
  step=$((step + 1))
  echo
  echo "== step $step: $*"
}
failed() {
  echo "cluster demo: FAILED at step $step: $*"
  exit 1
}

begin "build (if needed)"
if [ "$(id -u)" -ne 0 ]; then
  failed "needs root (network, mount and pid namespaces; corosync and pacemakerd; a local MQ account)"
fi
for tool in corosync pacemakerd crm_resource cibadmin crm_mon nsenter unshare setpriv ip; do
  command -v "$tool" >/dev/null 2>&1 || failed "$tool is not installed (bash scripts/setup.sh installs the cluster stack)"
done
if [ ! -f build/default/build.ninja ]; then
  cmake --preset default >/dev/null || failed "cmake --preset default"
fi
cmake --build --preset default -j 6 >/dev/null || failed "the build failed (cmake --build --preset default)"

source "$root/tests/pacemaker/pacemaker-lib.sh"
source "$root/tests/pacemaker/cluster-lib.sh"
source "$root/tests/pacemaker/kivo-cluster.sh"
kivo_find_build || failed "the build has no kivoagent, mqsim or OCF agent"
started=$EPOCHREALTIME
R=$KIVO_RESOURCE

begin "bring up a two-node cluster with fencing and the MQ installation on shared storage"
cluster_create 2
cluster_use_fencing
cluster_use_storage
kivo_account temporary || failed "cannot create a local MQ account"
echo "MQ account: $PM_USER (random password; its encoded form in a root-only file)"
kivo_installation || failed "cannot make the simulated installation"
echo "Home: $KIVO_HOME (the same directory, mounted on both nodes)"
kivo_agent
cluster_node_start node1 || failed "node1 did not start"
cluster_node_start node2 || failed "node2 did not start"
cluster_wait 90 "a DC" cluster_has_dc node1 || failed "no DC was elected"
cluster_wait 60 "both nodes online" kivo_all_online node1 || failed "the nodes did not join"
cluster_settle node1 || failed "the cluster did not settle"
cluster_tool node1 10 crm_mon -1 | sed -n '/Node List/,$p'

begin "put $R under Pacemaker (ocf:kivo:WebSphereMQ)"
kivo_add_primitive node1 3 || failed "cibadmin --create of $R failed"
cluster_settle node1 || failed "the cluster did not settle after adding $R"
first=$(cluster_locate node1 "$R")
case $first in
  node1) other=node2 ;;
  node2) other=node1 ;;
  *) failed "$R is not running: $(cluster_tool node1 10 crm_mon -1 -r -f)" ;;
esac
cluster_wait 30 "a monitor of $R on $first" kivo_monitor_ok node1 "$first" || failed "no monitor said online on $first"
echo "$R online on $first; its processes there: $(kivo_qm_pids "$first")"
cluster_in "$first" "$KIVO_HOME/bin/dspmq.exe" || true
kivo_sampler_start

begin "kill $first (SIGKILL to its namespace's init: corosync, pacemaker and $R die at once); $other fences it, then starts $R"
killed=$EPOCHREALTIME
cluster_node_kill "$first"
cluster_wait 90 "a monitor saying online on $other" kivo_monitor_ok "$other" "$other" ||
  failed "$other did not take $R over: $(cluster_tool "$other" 10 crm_mon -1 -r -f)"
failover=$(cluster_elapsed "$killed" "$EPOCHREALTIME")
echo "$R online on $other $failover s after the kill (token $CLUSTER_TOKEN_MS ms)"
fenced_at=$(cluster_fenced_since "$killed" | awk -v n="$first" '$3 == n { print $1; exit }')
started_at=$(kivo_log_time "$CLUSTER_RUN/$other/pacemaker.log" "Requesting local execution of start operation for $R " "$killed")
[ -n "$fenced_at" ] && [ -n "$started_at" ] && awk -v a="$fenced_at" -v b="$started_at" 'BEGIN { exit !(a <= b) }' ||
  failed "$first was not fenced before the start on $other (fence log: $(cluster_fenced_since "$killed" | tr '\n' ';'))"
echo "fencing of $first done by the power switch $(cluster_elapsed "$killed" "$fenced_at") s after the kill; the start on $other began at $(cluster_elapsed "$killed" "$started_at") s"
cluster_tool "$other" 10 stonith_admin --history "$first" 2>/dev/null | head -n 3 || true
[ -n "$(kivo_qm_pids "$other")" ] || failed "no process of $R runs on $other"
cluster_in "$other" "$KIVO_HOME/bin/dspmq.exe" || true
cluster_settle "$other" || failed "the survivor did not settle"

begin "rejoin $first"
cluster_node_start "$first" || failed "$first did not start again"
cluster_wait 90 "$first to rejoin" kivo_all_online "$other" || failed "$first did not rejoin"
cluster_settle "$other" || failed "the cluster did not settle after the rejoin"
[ "$(cluster_locate "$other" "$R")" = "$other" ] || failed "$R moved on the rejoin despite stickiness"
echo "$first is back; $R stays on $other (resource-stickiness=100)"

begin "move $R back to $first with crm_resource --move"
moved=$EPOCHREALTIME
cluster_tool "$other" 30 crm_resource --move -r "$R" -N "$first" || failed "crm_resource --move failed"
cluster_wait 60 "a monitor saying online on $first" kivo_monitor_ok "$other" "$first" ||
  failed "$R did not come online on $first"
move=$(cluster_elapsed "$moved" "$EPOCHREALTIME")
cluster_settle "$other" || failed "the cluster did not settle after the move"
kivo_stopped_on "$other" "$other" >/dev/null || failed "no successful stop of $R recorded on $other"
[ -z "$(kivo_qm_pids "$other")" ] && [ -n "$(kivo_qm_pids "$first")" ] ||
  failed "after the move: processes on $first '$(kivo_qm_pids "$first")', on $other '$(kivo_qm_pids "$other")'"
echo "$R offline on $other, then online on $first: $move s"
cluster_tool "$other" 30 crm_resource --clear -r "$R" >/dev/null 2>&1 || failed "crm_resource --clear failed"
cluster_settle "$other" || failed "the cluster did not settle after --clear"
cluster_tool "$other" 10 crm_mon -1 | sed -n '/Node List/,$p'

begin "tear down"
kivo_sampler_stop
samples=$(wc -l < "$CLUSTER_RUN/samples")
if [ -s "$CLUSTER_RUN/overlaps" ]; then
  cat "$CLUSTER_RUN/overlaps"
  failed "$R had processes on both nodes at once"
fi
echo "sampler: $samples samples inside the nodes, $R never on both at once"
if records=$(pm_double_starts); then
  printf '%s\n' "$records"
  failed "$R was started on a second node while another ran it (mqsim's double-start record)"
fi
echo "no double start of $R recorded on the shared storage"
cluster_teardown 0
[ -z "$CLUSTER_LEFTOVERS" ] || failed "processes were left in the nodes: $CLUSTER_LEFTOVERS"
echo "nodes, switch and account removed; nothing left"
echo "cluster demo: PASSED (failover $failover s, move back $move s, $(cluster_elapsed "$started" "$EPOCHREALTIME") s in all)"
