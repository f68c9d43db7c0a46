#!/usr/bin/env bash
# Fencing with the queue manager in a real two-node cluster (the test fence device: a power switch
# on the host that kills a node's pid-namespace init). Three faults, each followed by the fenced
# node booting again and rejoining:
#   - corosync frozen (SIGSTOP) on the node running the queue manager: the other node fences it
#     and only then starts the queue manager;
#   - a stop that cannot end the queue manager (its processes frozen in a freezer cgroup, so
#     SIGKILL does not end them): the stop fails, the node is fenced, the other node starts it;
#   - a network cut between the nodes with priority-fencing-delay and the resource's priority:
#     the node without the queue manager is fenced, the queue manager stays where it runs.
# A sampler checks throughout that the queue manager's processes never run on both nodes at once.
set -u
source "$(dirname "$0")/kivo-cluster.sh"
kivo_cluster_test
[ -d /sys/fs/cgroup/freezer ] || pm_skip "no cgroup v1 freezer (the unstoppable stop needs one)"
R=$KIVO_RESOURCE

kivo_two_fenced_nodes
# A stop gets 20 s, so that the unstoppable one fails (and the node is fenced) in about 18 s.
KIVO_STOP_TIMEOUT=20s kivo_add_primitive node1 3 || kivo_fatal "cibadmin --create of the primitive failed"
cluster_settle node1 || kivo_fatal "the cluster did not settle after the primitive was added"
kivo_sampler_start

other_than() { if [ "$1" = node1 ]; then echo node2; else echo node1; fi; }

# Where the queue manager runs now (fatal unless on exactly one node).
running_on() {
  local on
  on=$(cluster_locate "$1" "$R")
  case $on in node1|node2) echo "$on" ;; *) return 1 ;; esac
}

# The first power-off of NODE by BY since epoch SINCE (its time), from the power switch's log.
fenced_at() {
  cluster_fenced_since "$3" | awk -v n="$1" -v by="$2" '$3 == n && $5 == by { print $1; exit }'
}

# Checks that after the fault at epoch SINCE, FENCED was powered off by SURVIVOR before the
# survivor began to start the queue manager, and that it runs there now. CASE names the case.
check_fenced_then_started() {
  local case=$1 fenced=$2 survivor=$3 since=$4 off started
  off=$(fenced_at "$fenced" "$survivor" "$since")
  started=$(kivo_log_time "$CLUSTER_RUN/$survivor/pacemaker.log" \
    "Requesting local execution of start operation for $R " "$since")
  if [ -n "$off" ] && [ -n "$started" ] && awk -v a="$off" -v b="$started" 'BEGIN { exit !(a <= b) }'; then
    pm_pass "$case: $fenced powered off by $survivor at $(cluster_elapsed "$since" "$off") s, the start on $survivor began at $(cluster_elapsed "$since" "$started") s"
  else
    pm_fail "$case: power-off of $fenced by $survivor at '${off}', start on $survivor at '${started}' (fence log: $(cluster_fenced_since "$since" | tr '\n' ';'))"
  fi
  cluster_node_alive "$fenced" && pm_fail "$case: $fenced still runs" || pm_pass "$case: $fenced is off"
  [ "$(kivo_count "$(kivo_qm_pids "$survivor")")" -gt 0 ] && pm_pass "$case: $R runs on $survivor" ||
    pm_fail "$case: no process of $R on $survivor"
}

# Boots the fenced NODE again and waits until it has rejoined and the cluster, as SURVIVOR sees
# it, has settled with the queue manager still on SURVIVOR (stickiness).
rejoin() {
  local node=$1 survivor=$2
  cluster_node_start "$node" || kivo_fatal "$node did not boot again"
  cluster_wait 90 "$node to rejoin" kivo_all_online "$survivor" || kivo_fatal "$node did not rejoin"
  cluster_settle "$survivor" || kivo_fatal "the cluster did not settle after $node rejoined"
  [ "$(cluster_locate "$survivor" "$R")" = "$survivor" ] ||
    kivo_fatal "after $node rejoined $R runs on '$(cluster_locate "$survivor" "$R")'"
}

# 1. corosync frozen on the node running the queue manager: to the other node it is lost, yet
# its queue manager goes on running until the power is cut.
on=$(running_on node1) || kivo_fatal "$R is not running: $(cluster_tool node1 10 crm_mon -1 -r -f)"
other=$(other_than "$on")
corosync=$(cluster_identities_in "$on" '^corosync ')
corosync=${corosync% }
[ "$(kivo_count "$corosync")" = 1 ] || kivo_fatal "not one corosync on $on: '$corosync'"
cluster_say "case 1: SIGSTOP to corosync on $on (pid:start $corosync inside the node)"
fault=$EPOCHREALTIME
cluster_kill_in "$on" STOP "$corosync" || kivo_fatal "corosync on $on ended before SIGSTOP"
cluster_wait 90 "a monitor saying online on $other" kivo_monitor_ok "$other" "$other" ||
  kivo_fatal "frozen corosync: $other did not take $R over: $(cluster_tool "$other" 10 crm_mon -1 -r -f)"
echo "frozen corosync: $R online on $other $(cluster_elapsed "$fault" "$EPOCHREALTIME") s after the SIGSTOP"
check_fenced_then_started "frozen corosync" "$on" "$other" "$fault"
rejoin "$on" "$other"

# 2. A stop that cannot end the queue manager: its processes are frozen, a move asks for the stop.
on=$other
other=$(other_than "$on")
frozen=$(cluster_freeze_in "$on" "$KIVO_QM_PATTERN") || kivo_fatal "cannot freeze $R's processes on $on"
cluster_say "case 2: $frozen processes of $R frozen on $on; crm_resource --move -r $R -N $other"
fault=$EPOCHREALTIME
cluster_tool "$other" 30 crm_resource --move -r "$R" -N "$other" >/dev/null 2>&1 || kivo_fatal "crm_resource --move failed"
cluster_wait 120 "a monitor saying online on $other" kivo_monitor_ok "$other" "$other" ||
  kivo_fatal "unstoppable stop: $other did not take $R over: $(cluster_tool "$other" 10 crm_mon -1 -r -f)"
echo "unstoppable stop: $R online on $other $(cluster_elapsed "$fault" "$EPOCHREALTIME") s after the move"
failed_stop=$(kivo_log_time "$CLUSTER_RUN/$on/pacemaker.log" "Result of stop operation for $R on $on: " "$fault")
[ -n "$failed_stop" ] && ! grep -q "Result of stop operation for $R on $on: ok" "$CLUSTER_RUN/$on/pacemaker.log" &&
  pm_pass "unstoppable stop: the stop on $on failed at $(cluster_elapsed "$fault" "$failed_stop") s" ||
  pm_fail "unstoppable stop: no failed stop in $on's log (first stop result at '${failed_stop}')"
check_fenced_then_started "unstoppable stop" "$on" "$other" "$fault"
cluster_tool "$other" 30 crm_resource --clear -r "$R" >/dev/null 2>&1 || pm_fail "crm_resource --clear failed"
rejoin "$on" "$other"

# 3. A network cut: each node sees the other lost and asks to fence it. The delay holds back the
# fencing of the node with the higher priority, the one running the queue manager.
on=$other
other=$(other_than "$on")
cluster_tool "$on" 30 crm_attribute --type crm_config --name priority-fencing-delay --update 5s >/dev/null ||
  kivo_fatal "cannot set priority-fencing-delay"
cluster_tool "$on" 30 crm_resource -r "$R" --meta -p priority -v 10 >/dev/null || kivo_fatal "cannot set the priority"
cluster_settle "$on" || kivo_fatal "the cluster did not settle after the priority was set"
before=$(cluster_identities_in "$on" "$KIVO_QM_PATTERN")
cluster_say "case 3: cutting $on's link ($R runs there)"
fault=$EPOCHREALTIME
cluster_link "$on" down || kivo_fatal "cannot cut $on's link"
has_fenced() { [ -n "$(cluster_fenced_since "$fault")" ]; }
cluster_wait 60 "a node to be fenced" has_fenced || kivo_fatal "network cut: no node was fenced"
# Past the delay, so that a fencing of the other node too would have happened.
sleep 7
fenced=$(cluster_fenced_since "$fault")
echo "network cut: $(awk -v k="$fault" '{ printf "%s off at %.2f s by %s; ", $3, $1 - k, $5 }' <<< "$fenced")"
[ "$(wc -l <<< "$fenced")" = 1 ] && [ -n "$(fenced_at "$other" "$on" "$fault")" ] &&
  pm_pass "network cut: only $other (without $R) was fenced, by $on" ||
  pm_fail "network cut: fence log '$(tr '\n' ';' <<< "$fenced")', wanted $other off by $on only"
after=$(cluster_identities_in "$on" "$KIVO_QM_PATTERN")
cluster_node_alive "$on" && [ -n "$before" ] && [ "$before" = "$after" ] &&
  pm_pass "network cut: the same processes of $R ran on $on throughout" ||
  pm_fail "network cut: $R's processes on $on before the cut '$before', after '$after'"
cluster_link "$on" up || kivo_fatal "cannot mend $on's link"
rejoin "$other" "$on"

kivo_sampler_stop
if [ -s "$CLUSTER_RUN/overlaps" ]; then
  pm_fail "$R had processes on both nodes at once:"
  sed 's/^/    | /' "$CLUSTER_RUN/overlaps"
else
  pm_pass "never on both nodes at once ($(wc -l < "$CLUSTER_RUN/samples") samples)"
fi

kivo_cluster_finish fencing
