#!/usr/bin/env bash
# A real two-node cluster (each node its own namespaces, joined through a bridge in a third) with
# the mqsim installation on storage both nodes see, running the queue manager as
# ocf:kivo:WebSphereMQ, fencing on (the test fence device): SIGKILL of the running node makes the
# survivor fence it and only then start it (the time from the kill to a monitor saying online is
# printed), the rejoined node does not take it back while
# stickiness holds, crm_resource --move moves it with the stop on the old node first, and a
# sampler checks throughout that its processes never run on both nodes at once.
set -u
source "$(dirname "$0")/kivo-cluster.sh"
kivo_cluster_test

kivo_two_fenced_nodes
cluster_say "adding $KIVO_RESOURCE (Home $KIVO_HOME on the shared storage)"
kivo_place_primitive
kivo_sampler_start
kivo_failover_kill
kivo_failover_rejoin
kivo_failover_move_back
kivo_failover_sampled
kivo_cluster_finish two-node
