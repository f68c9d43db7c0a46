#!/usr/bin/env bash
# Five queue managers on a real three-node cluster (fencing on): they are spread over the nodes,
# the node running most of them is killed, and every one of them runs again on a survivor, each
# monitored once and on one node only. Prints the time from the kill to the last of them online,
# with where that time went (corosync's new membership, the power-off, the starts, the monitors).
set -u
source "$(dirname "$0")/kivo-cluster.sh"
kivo_cluster_test
# KIVO_QM_COUNT queue managers (five; one for a comparison of the same cluster).
QMS=()
for ((i = 1; i <= ${KIVO_QM_COUNT:-5}; i++)); do QMS+=("QM$i"); done

cluster_create 3
cluster_use_fencing
cluster_use_storage
kivo_account
KIVO_QM=${QMS[0]} kivo_installation || kivo_fatal "cannot make the installation on the shared storage"
for qm in "${QMS[@]:1}"; do
  "$CLUSTER_RUN/storage/${KIVO_HOME#"$CLUSTER_SHARED/"}/bin/crtmqm.exe" "$qm" >/dev/null &&
    chown -R "$PM_USER:" "$CLUSTER_RUN/storage/${KIVO_HOME#"$CLUSTER_SHARED/"}/qmgrs/$qm" ||
    kivo_fatal "crtmqm $qm failed"
done
kivo_agent
for node in "${CLUSTER_NODES[@]}"; do
  cluster_node_start "$node" || kivo_fatal "$node did not start"
done
cluster_wait 90 "a DC" cluster_has_dc node1 || kivo_fatal "no DC"
cluster_wait 180 "all nodes online" kivo_all_online node1 || kivo_fatal "the nodes did not join"
cluster_settle node1 || kivo_fatal "the new cluster did not settle"

added=$EPOCHREALTIME
for qm in "${QMS[@]}"; do
  KIVO_QM=$qm KIVO_RESOURCE=$qm kivo_add_primitive node1 3 || kivo_fatal "cibadmin --create of $qm failed"
done

# Where each queue manager is monitored as running, as NODE sees it: "QM=node" words; fails
# unless every one is, on exactly one node.
all_monitored() {
  local seen=$1 qm on where=
  for qm in "${QMS[@]}"; do
    on=$(cluster_locate "$seen" "$qm")
    [ "$(kivo_count "$on")" = 1 ] || return 1
    KIVO_RESOURCE=$qm kivo_monitor_ok "$seen" "$on" >/dev/null || return 1
    where+="$qm=$on "
  done
  echo "$where"
}
placed() { PLACED=$(all_monitored "$1") && [ -n "$PLACED" ]; }
cluster_wait 90 "all monitored" placed node1 || kivo_fatal "not all ran: $(cluster_tool node1 10 crm_mon -1 -r)"
echo "placement: $PLACED; all monitored $(cluster_elapsed "$added" "$EPOCHREALTIME") s after they were added"
cluster_settle node1 || kivo_fatal "the cluster did not settle after the queue managers were added"

busiest=$(tr ' ' '\n' <<< "$PLACED" | sed -n 's/.*=//p' | sort | uniq -c | sort -rn | awk 'NR == 1 { print $2 }')
count=$(tr ' ' '\n' <<< "$PLACED" | grep -c "=$busiest$")
survivor=$(for node in "${CLUSTER_NODES[@]}"; do [ "$node" != "$busiest" ] && echo "$node"; done | head -n 1)
# Spread: with as many queue managers as nodes or more, every node runs one.
if [ "${#QMS[@]}" -ge "${#CLUSTER_NODES[@]}" ]; then
  idle=$(for node in "${CLUSTER_NODES[@]}"; do grep -q "=$node " <<< "$PLACED" || echo "$node"; done)
  [ -z "$idle" ] && pm_pass "spread over every node: $PLACED" || pm_fail "nothing placed on $idle: $PLACED"
fi

# The queue managers' processes on each node, checked to be one node's only.
qm_nodes() {
  local qm=$1 node where=
  for node in "${CLUSTER_NODES[@]}"; do
    cluster_node_alive "$node" || continue
    [ -n "$(cluster_pids_in "$node" "-m $qm( |\$)")" ] && where+="$node "
  done
  echo "$where"
}

dc_before=$(cluster_dc node1)
cluster_say "SIGKILL to $busiest's init ($count of the ${#QMS[@]} run there; the DC is $dc_before)"
killed=$EPOCHREALTIME
cluster_node_kill "$busiest"
moved() { placed "$survivor" && ! grep -q "=$busiest " <<< "$PLACED"; }
cluster_wait 90 "all monitored on the survivors" moved ||
  kivo_fatal "not all ran again: $(cluster_tool "$survivor" 10 crm_mon -1 -r)"
failover=$(cluster_elapsed "$killed" "$EPOCHREALTIME")
echo "failover time of ${#QMS[@]}: $failover s (token $CLUSTER_TOKEN_MS ms, coefficient $CLUSTER_TOKEN_COEFFICIENT_MS ms: $busiest with $count killed; now $PLACED)"

# Where the time went, from the survivors' logs: the new membership, the power-off, and for each
# moved queue manager the start's begin and the first monitor's result.
dc=$(cluster_dc "$survivor")
membership=$(kivo_log_time "$CLUSTER_RUN/$dc/corosync.log" "A new membership" "$killed")
off=$(cluster_fenced_since "$killed" | awk -v n="$busiest" '$3 == n { print $1; exit }')
breakdown="DC ${dc_before:-?} before, $dc after; membership ${membership:+$(cluster_elapsed "$killed" "$membership")} s, power-off ${off:+$(cluster_elapsed "$killed" "$off")} s"
for word in $PLACED; do
  qm=${word%%=*} on=${word#*=}
  start=$(kivo_log_time "$CLUSTER_RUN/$on/pacemaker.log" "Requesting local execution of start operation for $qm " "$killed")
  [ -n "$start" ] || continue
  ok=$(kivo_log_time "$CLUSTER_RUN/$on/pacemaker.log" "Result of monitor operation for $qm on $on: ok" "$killed")
  breakdown+=", $qm on $on start $(cluster_elapsed "$killed" "$start") s monitor ${ok:+$(cluster_elapsed "$killed" "$ok")} s"
done
echo "failover breakdown: $breakdown"
[ -n "$off" ] && pm_pass "$busiest fenced before its queue managers started elsewhere" ||
  pm_fail "$busiest was not fenced (fence log: $(cluster_fenced_since "$killed" | tr '\n' ';'))"

for qm in "${QMS[@]}"; do
  where=$(qm_nodes "$qm")
  [ "$(kivo_count "$where")" = 1 ] && pm_pass "$qm runs on $where" || pm_fail "$qm runs on '$where'"
done

kivo_cluster_finish three-node
