#!/usr/bin/env bash
# A real one-node cluster: a change of a reloadable parameter (the log level, the ping rhythm) is
# applied by reload-agent and leaves the queue manager running as the same process (pid and start
# time); a change of QueueManager restarts the resource: the old queue manager is stopped and the
# new one started.
set -u
source "$(dirname "$0")/kivo-cluster.sh"
kivo_cluster_test

kivo_one_node
# A second queue manager in the same installation, for the change of QueueManager.
"$KIVO_HOME/bin/crtmqm.exe" QM2 >/dev/null && chown -R "$PM_USER:" "$KIVO_HOME" || kivo_fatal "crtmqm QM2 failed"
kivo_add_primitive node1 3 || kivo_fatal "cibadmin --create of the primitive failed"
cluster_settle node1 || kivo_fatal "the cluster did not settle after the primitive was added"
[ "$(cluster_locate node1 "$KIVO_RESOURCE")" = node1 ] || kivo_fatal "$KIVO_RESOURCE does not run on node1"

# The queue manager's main process of QM as pid:start inside node1.
controller() { local id; id=$(cluster_identities_in node1 "amqzxma0\.exe -m $1( |\$)"); echo "${id% }"; }
# Successful operations of the resource so far, by name, from the controller's log (the status
# section keeps a reload-agent as the resource's start and a stop only until the next start).
ops() {
  grep -c "Result of $1 operation for $KIVO_RESOURCE on node1: ok" "$CLUSTER_RUN/node1/pacemaker.log"
}
set_parameter() {
  cluster_tool node1 30 crm_resource -r "$KIVO_RESOURCE" -p "$1" -v "$2" >/dev/null ||
    kivo_fatal "crm_resource could not set $1"
  cluster_settle node1 || kivo_fatal "the cluster did not settle after $1=$2"
}

before=$(controller QM1)
[ "$(kivo_count "$before")" = 1 ] || kivo_fatal "not one amqzxma0.exe of QM1: '$before'"
# Each row: a reloadable parameter and its new value.
for change in ResLogLevel=TRACE SecondLevelMonitor=2; do
  reloads=$(ops reload-agent)
  cluster_say "changing $change"
  set_parameter "${change%%=*}" "${change#*=}"
  now=$(controller QM1)
  [ "$now" = "$before" ] && pm_pass "$change: the same queue manager runs (pid:start $now)" ||
    pm_fail "$change: amqzxma0.exe was $before, now '$now'"
  [ "$(ops reload-agent)" -gt "$reloads" ] 2>/dev/null && pm_pass "$change: applied by reload-agent" ||
    pm_fail "$change: no reload-agent recorded"
done
[ "$(kivo_failcount node1 node1)" = 0 ] && pm_pass "no failure after the reloads" || pm_fail "a failure after the reloads"

cluster_say "changing QueueManager=QM2"
stops=$(ops stop)
set_parameter QueueManager QM2
[ "$(ops stop)" -gt "$stops" ] 2>/dev/null && pm_pass "QueueManager: the resource was stopped" || pm_fail "QueueManager: no stop recorded"
[ -z "$(controller QM1)" ] && pm_pass "QueueManager: QM1 no longer runs" || pm_fail "QueueManager: QM1 still runs: $(controller QM1)"
cluster_wait 30 "QM2 to run" test -n "$(controller QM2)"
[ "$(kivo_count "$(controller QM2)")" = 1 ] && pm_pass "QueueManager: QM2 runs" || pm_fail "QueueManager: QM2 does not run"
[ "$(cluster_locate node1 "$KIVO_RESOURCE")" = node1 ] && pm_pass "the resource runs on node1" ||
  pm_fail "$KIVO_RESOURCE does not run after the change of QueueManager"

cluster_tool node1 30 crm_resource -r "$KIVO_RESOURCE" --meta -p target-role -v Stopped >/dev/null
cluster_settle node1 || pm_fail "the cluster did not settle after target-role=Stopped"
kivo_cluster_finish reload
