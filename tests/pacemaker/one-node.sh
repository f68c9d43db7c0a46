#!/usr/bin/env bash
# A real one-node cluster (corosync and pacemakerd in their own namespaces) running the queue
# manager as ocf:kivo:WebSphereMQ: it starts and is monitored; a killed execution controller is
# recovered by Pacemaker (fail count 1, the queue manager running again); target-role=Stopped
# stops it; nothing is left afterwards.
set -u
source "$(dirname "$0")/kivo-cluster.sh"
kivo_cluster_test

kivo_one_node

cluster_say "adding $KIVO_RESOURCE (Home $KIVO_HOME)"
kivo_add_primitive node1 3 || kivo_fatal "cibadmin --create of the primitive failed"
cluster_settle node1 || kivo_fatal "the cluster did not settle after the primitive was added"
[ "$(cluster_locate node1 "$KIVO_RESOURCE")" = node1 ] && pm_pass "started on node1" ||
  kivo_fatal "$KIVO_RESOURCE is not running on node1: $(cluster_tool node1 10 crm_mon -1 -r -f)"
cluster_wait 30 "a monitor saying running" kivo_monitor_ok node1 node1 && pm_pass "monitored (rc 0)" ||
  pm_fail "no recurring monitor with rc 0 recorded"
pids=$(kivo_qm_pids node1)
[ "$(kivo_count "$pids")" -gt 0 ] && pm_pass "queue manager processes on node1: $pids" ||
  kivo_fatal "no queue-manager process runs on node1"

# The controller as pid:start, so that the one killed is the one found and a new one is told
# from it even when it gets the same pid.
controller=$(cluster_identities_in node1 "amqzxma0\.exe $KIVO_QM_PATTERN")
controller=${controller% }
[ "$(kivo_count "$controller")" = 1 ] || kivo_fatal "not one amqzxma0.exe process on node1: '$controller'"
cluster_say "killing amqzxma0.exe (pid:start $controller inside node1)"
cluster_kill_in node1 KILL "$controller" || kivo_fatal "amqzxma0.exe ($controller) ended before the kill"
test_failcount_set() { [ "$(kivo_failcount node1 node1)" != 0 ]; }
cluster_wait 60 "a fail count" test_failcount_set || kivo_fatal "no failure recorded after the kill"
cluster_settle node1 || kivo_fatal "the cluster did not settle after the recovery"
failcount=$(kivo_failcount node1 node1)
[ "$failcount" = 1 ] && pm_pass "fail count 1" || pm_fail "fail count $failcount, wanted 1"
[ "$(cluster_locate node1 "$KIVO_RESOURCE")" = node1 ] && pm_pass "running again on node1" ||
  pm_fail "$KIVO_RESOURCE is not running after the recovery"
again=$(cluster_identities_in node1 "amqzxma0\.exe $KIVO_QM_PATTERN")
again=${again% }
[ -n "$again" ] && [ "$again" != "$controller" ] && pm_pass "a new amqzxma0.exe runs (pid:start $again)" ||
  pm_fail "amqzxma0.exe after the recovery: '${again}' (killed: $controller)"

cluster_say "target-role=Stopped"
cluster_tool node1 30 crm_resource -r "$KIVO_RESOURCE" --meta -p target-role -v Stopped >/dev/null ||
  kivo_fatal "crm_resource could not set target-role"
cluster_settle node1 || kivo_fatal "the cluster did not settle after target-role=Stopped"
[ -z "$(cluster_locate node1 "$KIVO_RESOURCE")" ] && pm_pass "stopped" || pm_fail "$KIVO_RESOURCE still runs"
left=$(kivo_qm_pids node1)
[ -z "$left" ] && pm_pass "no queue-manager process left" || pm_fail "processes left: $left"
left=$(cluster_pids_in node1 "$KIVO_HOME/bin/")
[ -z "$left" ] && pm_pass "no process of the installation left" || pm_fail "installation processes left: $left"

kivo_cluster_finish one-node
