#!/usr/bin/env bash
# The first process of one cluster node: runs as pid 1 of the node's own pid, mount, network and
# UTS namespaces, gives the node its private state directories and configuration, then reaps
# orphans until the harness kills it (which ends everything the node runs).
# Usage: node-init.sh RUN_DIR NODE_NAME
set -euo pipefail
run=${1:?run directory}
name=${2:?node name}
node_dir=$run/$name

hostname "$name"
# Private state: a node must never see another node's sockets, CIB or shared-memory IPC.
for dir in /run /dev/shm /var/lib/pacemaker /var/lib/corosync; do
  mount -t tmpfs -o mode=0755 tmpfs "$dir"
done
chmod 1777 /dev/shm
mkdir -p /run/lock /run/crm /run/resource-agents
install -d -o hacluster -g haclient -m 0750 /var/lib/pacemaker/cib /var/lib/pacemaker/pengine \
  /var/lib/pacemaker/blackbox /var/lib/pacemaker/cores
install -o hacluster -g haclient -m 0600 "$run/cib-seed.xml" /var/lib/pacemaker/cib/cib.xml
mount --bind "$node_dir/etc-corosync" /etc/corosync

# The resource agents under test are visible inside the node only, layered over the machine's.
if [ -d "$run/ocf" ]; then
  mount -t overlay overlay -o "lowerdir=$run/ocf:/usr/lib/ocf/resource.d" /usr/lib/ocf/resource.d
fi
# The test fence agent, as /usr/sbin/fence_kivo in the node only (Pacemaker looks there).
if [ -d "$run/sbin" ]; then
  mount -t overlay overlay -o "lowerdir=$run/sbin:/usr/sbin" /usr/sbin
fi
# Storage both nodes see, mounted at the same place in each, as a shared disk would be.
if [ -d "$run/storage" ]; then
  mount --bind "$run/storage" "$run/shared"
fi
ip link set lo up
touch "$node_dir/ready"

# Reap orphans: the daemons are started through nsenter and reparent to this process.
trap '' TERM INT HUP
while :; do
  sleep 5 &
  wait || true
done
