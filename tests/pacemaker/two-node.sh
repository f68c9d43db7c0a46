#!/usr/bin/env bash
# A real two-node cluster (each node its own namespaces, joined through a bridge in a third) with
# the mqsim installation on storage both nodes see, running the queue manager as
# ocf:kivo:WebSphereMQ, fencing on (the test fence device): SIGKILL of the running node makes the
# survivor fence it and only then start it (the time from the kill to a monitor saying online is
# printed), the rejoined node does not take it back while
# stickiness holds, crm_resource --move moves it with the stop on the old node first, and a
# sampler checks throughout that its processes never run on both nodes at once.
set -u
source "$(dirname "$0")/pacemaker-lib.sh"
source "$(dirname "$0")/cluster-lib.sh"
source "$(dirname "$0")/kivo-cluster.sh"
cluster_require_root
kivo_find_build || exit 1
cycle=$EPOCHREALTIME
R=$KIVO_RESOURCE

kivo_two_fenced_nodes

cluster_say "adding $R (Home $KIVO_HOME on the shared storage)"
kivo_add_primitive node1 3 || kivo_fatal "cibadmin --create of the primitive failed"
cluster_settle node1 || kivo_fatal "the cluster did not settle after the primitive was added"
first=$(cluster_locate node1 "$R")
case $first in
  node1) survivor=node2 ;;
  node2) survivor=node1 ;;
  *) kivo_fatal "$R runs on '$first': $(cluster_tool node1 10 crm_mon -1 -r -f)" ;;
esac
pm_pass "$R started on $first"
[ "$(kivo_count "$(kivo_qm_pids "$first")")" -gt 0 ] && [ -z "$(kivo_qm_pids "$survivor")" ] &&
  pm_pass "its processes run on $first only" ||
  kivo_fatal "processes on $first: '$(kivo_qm_pids "$first")', on $survivor: '$(kivo_qm_pids "$survivor")'"
kivo_sampler_start

# Failover: the running node dies at once, corosync, pacemaker and the queue manager with it.
cluster_say "SIGKILL to $first's init"
killed=$EPOCHREALTIME
cluster_node_kill "$first"
cluster_wait 90 "a monitor saying online on $survivor" kivo_monitor_ok "$survivor" "$survivor" ||
  kivo_fatal "$survivor did not take $R over: $(cluster_tool "$survivor" 10 crm_mon -1 -r -f)"
failover=$(cluster_elapsed "$killed" "$EPOCHREALTIME")
echo "failover time: $failover s (token $CLUSTER_TOKEN_MS ms: $first killed, $R online on $survivor)"
kivo_failover_breakdown "$survivor" "$killed"
# Fenced first: the power switch took the survivor's request to power the dead node off before the
# survivor's start began (the node was off already, a crash; the cluster cannot know that).
fenced=$(cluster_fenced_since "$killed")
fenced_at=$(awk -v n="$first" -v by="$survivor" '$3 == n && $5 == by { print $1; exit }' <<< "$fenced")
started=$(kivo_log_time "$CLUSTER_RUN/$survivor/pacemaker.log" "Requesting local execution of start operation for $R " "$killed")
if [ -n "$fenced_at" ] && [ -n "$started" ] && awk -v a="$fenced_at" -v b="$started" 'BEGIN { exit !(a <= b) }'; then
  pm_pass "$first fenced by $survivor $(cluster_elapsed "$killed" "$fenced_at") s after the kill, before the start"
else
  pm_fail "fencing before the start: fence log '${fenced}', start begun at '${started}'"
fi
[ "$(kivo_count "$(kivo_qm_pids "$survivor")")" -gt 0 ] && pm_pass "$R runs on $survivor" ||
  pm_fail "no process of $R on $survivor after the failover"
cluster_settle "$survivor" || kivo_fatal "the survivor did not settle"

# Rejoin: a fresh node takes the CIB from the survivor; stickiness keeps the resource where it is.
cluster_node_start "$first" || kivo_fatal "$first did not start again"
cluster_wait 90 "$first to rejoin" kivo_all_online "$survivor" || kivo_fatal "$first did not rejoin"
cluster_settle "$survivor" || kivo_fatal "the cluster did not settle after the rejoin"
[ "$(cluster_locate "$survivor" "$R")" = "$survivor" ] && pm_pass "after the rejoin $R stays on $survivor" ||
  pm_fail "after the rejoin $R runs on '$(cluster_locate "$survivor" "$R")'"
[ -z "$(kivo_qm_pids "$first")" ] && pm_pass "no process of $R on the rejoined $first" ||
  pm_fail "processes of $R on the rejoined $first: $(kivo_qm_pids "$first")"

# Graceful move back: offline on the survivor first, then online on the rejoined node.
cluster_say "crm_resource --move -r $R -N $first"
moved=$EPOCHREALTIME
cluster_tool "$survivor" 30 crm_resource --move -r "$R" -N "$first" >/dev/null 2>&1 ||
  kivo_fatal "crm_resource --move failed"
cluster_wait 60 "a monitor saying online on $first" kivo_monitor_ok "$survivor" "$first" ||
  kivo_fatal "$R did not come online on $first"
echo "move time: $(cluster_elapsed "$moved" "$EPOCHREALTIME") s ($survivor to $first)"
cluster_settle "$survivor" || kivo_fatal "the cluster did not settle after the move"
# The order from the two nodes' logs (one clock): the stop on the old node ended before the
# start on the new one began.
stopped=$(kivo_log_time "$CLUSTER_RUN/$survivor/pacemaker.log" "Result of stop operation for $R on $survivor: ok" "$moved")
started=$(kivo_log_time "$CLUSTER_RUN/$first/pacemaker.log" "Requesting local execution of start operation for $R " "$moved")
if [ -n "$stopped" ] && [ -n "$started" ] && awk -v a="$stopped" -v b="$started" 'BEGIN { exit !(a <= b) }'; then
  pm_pass "offline on $survivor first: stop ended $(cluster_elapsed "$stopped" "$started") s before the start on $first began"
else
  pm_fail "stop on $survivor ended at '${stopped}', start on $first began at '${started}'"
fi
[ "$(cluster_locate "$survivor" "$R")" = "$first" ] && [ -z "$(kivo_qm_pids "$survivor")" ] &&
  [ "$(kivo_count "$(kivo_qm_pids "$first")")" -gt 0 ] && pm_pass "$R moved to $first" ||
  pm_fail "after the move: located on '$(cluster_locate "$survivor" "$R")', processes on $first '$(kivo_qm_pids "$first")', on $survivor '$(kivo_qm_pids "$survivor")'"
cluster_tool "$survivor" 30 crm_resource --clear -r "$R" >/dev/null 2>&1 || pm_fail "crm_resource --clear failed"
cluster_settle "$survivor" || kivo_fatal "the cluster did not settle after --clear"
[ "$(cluster_locate "$survivor" "$R")" = "$first" ] && pm_pass "stays on $first once the constraint is cleared" ||
  pm_fail "after --clear $R runs on '$(cluster_locate "$survivor" "$R")'"

# The sampler must have seen the queue manager on both nodes, and never on both at once.
kivo_sampler_stop
samples=$(wc -l < "$CLUSTER_RUN/samples")
on1=$(kivo_samples_on node1)
on2=$(kivo_samples_on node2)
[ "$on1" -gt 0 ] && [ "$on2" -gt 0 ] && pm_pass "sampler: $samples samples, $R seen on node1 in $on1, on node2 in $on2" ||
  pm_fail "sampler: $samples samples, $R seen on node1 in $on1, on node2 in $on2 (it should see both)"
if [ -s "$CLUSTER_RUN/overlaps" ]; then
  pm_fail "$R had processes on both nodes at once:"
  sed 's/^/    | /' "$CLUSTER_RUN/overlaps"
else
  pm_pass "never on both nodes at once"
fi

cluster_teardown "$((PM_FAILURES > 0))"
[ -z "$CLUSTER_LEFTOVERS" ] && pm_pass "tear-down: no process left in the nodes" ||
  pm_fail "tear-down found processes left in the nodes: $CLUSTER_LEFTOVERS"
echo "two-node cycle: $(cluster_elapsed "$cycle" "$EPOCHREALTIME") s"
pm_finish
