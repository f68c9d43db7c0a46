#!/usr/bin/env bash
# Two nodes on shared storage without a cross-node lock (mqsim's default, as MQ 6.0 and 7.0 have
# none): the queue manager runs under Pacemaker on one node and the agent's own start is run by
# hand on the other (crm_resource --force-start there). Both nodes then run it, the cluster sees
# nothing amiss, and only mqsim's double-start record, naming both nodes, tells: the check every
# Pacemaker test and the cluster demo end with must see it. With the cross-node lock turned on the
# same start is refused and leaves no record.
set -u
source "$(dirname "$0")/kivo-cluster.sh"
kivo_cluster_test
R=$KIVO_RESOURCE
QMDIR=

kivo_two_fenced_nodes
QMDIR=$PM_HOME/qmgrs/$KIVO_QM

kivo_place_primitive
first=$KIVO_FIRST other=$KIVO_OTHER
ran_first=$(cluster_identities_in "$first" "$KIVO_QM_PATTERN")
[ -n "$ran_first" ] || kivo_fatal "no process of $R on $first"
records=$(pm_double_starts) && kivo_fatal "a double-start record before any second start: $records"
pm_pass "$R runs on $first under Pacemaker; no double-start record"

# An action of the agent on the other node, outside the cluster: crm_resource runs the agent
# there itself, with the primitive's parameters.
by_hand() {
  cluster_tool "$other" 60 crm_resource "$1" --class ocf --provider kivo --agent WebSphereMQ -T 30s \
    --option "QueueManager=$KIVO_QM" --option "Home=$KIVO_HOME" --option "MQVer=7.0" \
    --option "MQDomain=." --option "MQUser=$PM_USER" --option "MQPasswordFile=$CLUSTER_RUN/mqpassword"
}

# With the lock (7.0.1's multi-instance behaviour) the other node's start is refused.
pm_qm_settings "$PM_HOME" "$KIVO_QM" "cross_node_lock = true"
pm_expect_exit "start on $other with the cross-node lock: refused" 1 by_hand --force-start
[ -z "$(kivo_qm_pids "$other")" ] && pm_pass "no process of $R on $other" ||
  pm_fail "processes of $R on $other after a refused start: $(kivo_qm_pids "$other")"
records=$(pm_double_starts) && pm_fail "a refused start left a double-start record: $records" ||
  pm_pass "the refused start left no double-start record"

# Without it (the default) the same start succeeds: a double start.
pm_qm_settings "$PM_HOME" "$KIVO_QM"
pm_expect_exit "start on $other without the cross-node lock: started" 0 by_hand --force-start
ran_other=$(cluster_identities_in "$other" "$KIVO_QM_PATTERN")
[ -n "$ran_other" ] && pm_pass "$R runs on $other too" || pm_fail "no process of $R on $other"
if records=$(pm_double_starts); then
  pm_pass "pm_double_starts found the record"
  printf '%s\n' "$records" | sed 's/^/    | /'
  grep -q "running_on = \"$first/pid:" <<< "$records" && grep -q "started_on = \"$other/pid:" <<< "$records" &&
    pm_pass "the record names $first as running it and $other as starting it again" ||
    pm_fail "the record does not name $first as running and $other as starting"
else
  pm_fail "no double-start record after $R was started on both nodes"
fi
# The check every test ends with fails on it (run in a subshell: its failure is wanted here).
check=$(pm_check_double_starts) && pm_fail "pm_check_double_starts passed over the double start" ||
  { grep -q '^FAIL: ' <<< "$check" && pm_pass "pm_check_double_starts fails on it"; } ||
  pm_fail "pm_check_double_starts failed without a FAIL line: $check"

# The cluster saw nothing: the first node's processes run on untouched, its monitors say running.
sleep 4  # longer than a monitor interval (3 s): one more monitor has run
[ "$(cluster_identities_in "$first" "$KIVO_QM_PATTERN")" = "$ran_first" ] &&
  pm_pass "the same processes of $R still run on $first" ||
  pm_fail "processes of $R on $first changed: before '$ran_first', now '$(cluster_identities_in "$first" "$KIVO_QM_PATTERN")'"
[ "$(kivo_failcount node1 "$first")" = 0 ] && [ "$(cluster_locate node1 "$R")" = "$first" ] &&
  pm_pass "Pacemaker still has $R on $first only, with no failure" ||
  pm_fail "Pacemaker: $(cluster_tool node1 10 crm_mon -1 -r -f)"

# The second copy is stopped by hand again; the record stays until this test, which made the
# double start on purpose, sets it aside, so that its own end check passes.
pm_expect_exit "stop on $other" 0 by_hand --force-stop
[ -z "$(kivo_qm_pids "$other")" ] && pm_pass "nothing of $R left on $other" ||
  pm_fail "processes of $R on $other after its stop: $(kivo_qm_pids "$other")"
pm_double_starts >/dev/null && pm_pass "the record outlives the stop" || pm_fail "the stop removed the record"
mv "$QMDIR/double-starts.toml" "$CLUSTER_RUN/double-starts.seen"

kivo_cluster_finish double-start
