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

source "$root/tests/pacemaker/kivo-cluster.sh"
# The scenario's steps are the two-node test's; here the first failure ends the demo.
KIVO_STOP=failed
kivo_find_build || failed "the build has no kivoagent, mqsim or OCF agent"
started=$EPOCHREALTIME
R=$KIVO_RESOURCE

begin "bring up a two-node cluster with fencing and the MQ installation on shared storage"
kivo_two_fenced_nodes temporary
echo "MQ account: $PM_USER (random password; its encoded form in a root-only file)"
echo "Home: $KIVO_HOME (the same directory, mounted on both nodes)"
cluster_tool node1 10 crm_mon -1 | sed -n '/Node List/,$p'

begin "put $R under Pacemaker (ocf:kivo:WebSphereMQ)"
kivo_place_primitive
first=$KIVO_FIRST other=$KIVO_OTHER
echo "$R online on $first; its processes there: $(kivo_qm_pids "$first")"
cluster_in "$first" "$KIVO_HOME/bin/dspmq.exe" || true
kivo_sampler_start

begin "kill $first (SIGKILL to its namespace's init: corosync, pacemaker and $R die at once); $other fences it, then starts $R"
kivo_failover_kill
cluster_tool "$other" 10 stonith_admin --history "$first" 2>/dev/null | head -n 3 || true
cluster_in "$other" "$KIVO_HOME/bin/dspmq.exe" || true

begin "rejoin $first"
kivo_failover_rejoin
echo "$first is back; $R stays on $other (resource-stickiness=100)"

begin "move $R back to $first with crm_resource --move"
kivo_failover_move_back
cluster_tool "$other" 10 crm_mon -1 | sed -n '/Node List/,$p'

begin "tear down"
kivo_failover_sampled
if records=$(pm_double_starts); then
  printf '%s\n' "$records"
  failed "$R was started on a second node while another ran it (mqsim's double-start record)"
fi
echo "no double start of $R recorded on the shared storage"
cluster_teardown 0
[ -z "$CLUSTER_LEFTOVERS" ] || failed "processes were left in the nodes: $CLUSTER_LEFTOVERS"
echo "nodes, switch and account removed; nothing left"
echo "cluster demo: PASSED (failover $KIVO_FAILOVER s, move back $KIVO_MOVE s, $(cluster_elapsed "$started" "$EPOCHREALTIME") s in all)"
