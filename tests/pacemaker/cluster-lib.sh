# Real Corosync/Pacemaker clusters on one machine, for tests, the cluster demo and the failover
# benchmark: each node is its own set of namespaces (pid, mount, network, UTS), joined to the
# others through a bridge in a "switch" network namespace. Source this file from bash.
#
#   cluster_create NODES          run directory, corosync.conf, seeded CIB, the switch
#   cluster_add_agent DIR PROVIDER   resource agents in DIR become ocf:PROVIDER:* inside the nodes
#   cluster_use_storage           a directory both nodes mount at $CLUSTER_SHARED
#   cluster_node_start NAME       boots node NAME (node1, node2, ...) with corosync and pacemakerd
#   cluster_node_kill NAME        SIGKILL of the node's init: the node dies at once, as in a crash
#   cluster_use_fencing           stonith-enabled=true with a fence device (fence_kivo) whose power
#                                 switch, a loop here on the host, kills the fenced node's init
#   cluster_freeze_in NAME PATTERN   freezes matching processes of the node (freezer cgroup):
#                                 SIGKILL cannot end them, only a power cut does
#   cluster_link NAME down|up     cuts the node's network link (and mends it)
#   cluster_in NAME CMD...        runs CMD inside the node (tools must run there, not on the host)
#   cluster_settle NAME [SECONDS] waits until the cluster, as NAME sees it, has nothing left to do
#   cluster_teardown              kills every node and the switch; also runs on every exit
#
# Everything started here dies with the calling shell: the nodes run under
# `setpriv --pdeathsig KILL` and `unshare --kill-child`, and an EXIT trap tears down. Addresses,
# links and daemons exist only inside the run's namespaces, so runs can go side by side.
#
# A node's init and the switch are known by pid and start time (proc-lib.sh), never by pid alone:
# every entry into their namespaces, signal and wait checks that it is still the same process.

CLUSTER_RUN=
CLUSTER_SWITCH=                  # host pid of the switch's holder (sleep in its own network namespace)
CLUSTER_SWITCH_START=            # and its start time
CLUSTER_SUBNET=
CLUSTER_SHARED=
CLUSTER_TOKEN_MS=${CLUSTER_TOKEN_MS:-1000}
# Corosync lengthens the token by this much for every node past two (its own default is 650 ms):
# 0 keeps the token, and so the time to notice a lost node, the same whatever the cluster's size.
CLUSTER_TOKEN_COEFFICIENT_MS=${CLUSTER_TOKEN_COEFFICIENT_MS:-0}
CLUSTER_NODES=()
declare -gA CLUSTER_INIT=()      # node name -> host pid of the node's init (pid 1 inside)
declare -gA CLUSTER_INIT_START=()   # node name -> the init's start time
declare -gA CLUSTER_HOLDER=()    # node name -> host pid of the unshare process that holds it
declare -gA CLUSTER_HOLDER_START=() # node name -> the holder's start time
declare -gA CLUSTER_PIDNS=()     # node name -> pid namespace ids the node ever had
declare -gA CLUSTER_PORT=()      # node name -> its link's name in the switch
# Descriptors of those pid namespaces, held until tear-down: a freed namespace's id is given to
# the next one made (another test's, say), so an id means "ours" only while we hold the namespace.
CLUSTER_PIDNS_FDS=()
CLUSTER_GENERATION=0
CLUSTER_LEFTOVERS=
CLUSTER_ON_TEARDOWN=()           # commands run first at tear-down (samplers)
CLUSTER_AFTER_TEARDOWN=()        # commands run once the nodes are gone (accounts)
CLUSTER_FENCING=                 # set by cluster_use_fencing
CLUSTER_POWER=                   # host pid of the power switch loop
CLUSTER_POWER_START=             # and its start time
CLUSTER_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$CLUSTER_LIB_DIR/proc-lib.sh"

cluster_say() { printf '[%s] %s\n' "$(date +%H:%M:%S.%3N)" "$*"; }
cluster_now() { printf '%s\n' "$EPOCHREALTIME"; }
# Seconds between two cluster_now values, with millisecond precision.
cluster_elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

# Tests need root for namespaces; without it they skip (ctest's SKIP_RETURN_CODE 77).
cluster_require_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIPPED: real cluster tests need root (namespaces, corosync, pacemaker)"
    exit 77
  fi
  local tool
  for tool in corosync pacemakerd crm_resource cibadmin crmadmin crm_simulate nsenter unshare setpriv ip; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "SKIPPED: $tool is not installed (scripts/setup.sh installs the cluster stack)"
      exit 77
    fi
  done
}

# Polls CMD every 0.2 s until it succeeds; fails after SECONDS, naming WHAT.
cluster_wait() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      cluster_say "timed out after ${seconds}s waiting for $what"
      return 1
    fi
    sleep 0.2
  done
}

# Directories of earlier runs whose shell was killed outright (SIGKILL leaves no time for the
# tear-down; the nodes die with it, their files stay): removed when their owner is gone.
cluster_sweep_stale() {
  local dir pid start
  for dir in "${TMPDIR:-/tmp}"/kivo-cluster.*; do
    [ -f "$dir/owner" ] || continue
    read -r pid start < "$dir/owner" || continue
    proc_is "$pid" "$start" && continue
    rm -rf "$dir"
  done
}

cluster_create() {
  local count=${1:?number of nodes}
  cluster_sweep_stale
  CLUSTER_RUN=$(mktemp -d "${TMPDIR:-/tmp}/kivo-cluster.XXXXXX")
  chmod 0755 "$CLUSTER_RUN"
  echo "$$ $(proc_start_time $$)" > "$CLUSTER_RUN/owner"
  trap 'cluster_teardown $?; exit $?' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  # A private subnet per run; it exists only inside this run's namespaces.
  CLUSTER_SUBNET="10.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1))"
  CLUSTER_NODES=()
  local i
  for ((i = 1; i <= count; i++)); do
    CLUSTER_NODES+=("node$i")
  done
  cluster_write_corosync_conf
  cluster_write_cib_seed
  cluster_start_switch
  cluster_say "cluster directory $CLUSTER_RUN, subnet $CLUSTER_SUBNET.0/24, nodes ${CLUSTER_NODES[*]}"
}

cluster_node_address() { printf '%s.%s\n' "$CLUSTER_SUBNET" "${1#node}"; }

cluster_write_corosync_conf() {
  local quorum_extra=
  if [ "${#CLUSTER_NODES[@]}" -eq 2 ]; then
    # Without two_node a lone survivor has no quorum and would not take the resources over.
    quorum_extra="    two_node: 1"
  fi
  local node
  for node in "${CLUSTER_NODES[@]}"; do
    mkdir -p "$CLUSTER_RUN/$node/etc-corosync"
    {
      printf 'totem {\n    version: 2\n    cluster_name: kivo%s\n    transport: knet\n' "${CLUSTER_RUN##*.}"
      printf '    token: %s\n    token_coefficient: %s\n    crypto_cipher: none\n    crypto_hash: none\n}\n' \
        "$CLUSTER_TOKEN_MS" "$CLUSTER_TOKEN_COEFFICIENT_MS"
      printf 'nodelist {\n'
      local other
      for other in "${CLUSTER_NODES[@]}"; do
        printf '    node {\n        name: %s\n        nodeid: %s\n        ring0_addr: %s\n    }\n' \
          "$other" "${other#node}" "$(cluster_node_address "$other")"
      done
      printf '}\nquorum {\n    provider: corosync_votequorum\n%s\n}\n' "$quorum_extra"
      printf 'logging {\n    to_logfile: yes\n    logfile: %s\n    to_stderr: no\n    to_syslog: no\n    timestamp: hires\n}\n' \
        "$CLUSTER_RUN/$node/corosync.log"
    } > "$CLUSTER_RUN/$node/etc-corosync/corosync.conf"
  done
}

# The CIB a node starts with: a short dc-deadtime so the first DC is elected in seconds, and
# stickiness so that a rejoining node does not pull resources back. Fencing is off unless
# cluster_use_fencing asked for it; then the fence device is part of the seed, so that no
# resource can start before the cluster has a way to fence.
cluster_write_cib_seed() {
  local stonith=false device=
  if [ -n "$CLUSTER_FENCING" ]; then
    stonith=true
    device="<primitive id=\"fence-switch\" class=\"stonith\" type=\"fence_kivo\">
        <instance_attributes id=\"fence-switch-attrs\">
          <nvpair id=\"fence-switch-dir\" name=\"switch\" value=\"$CLUSTER_RUN/fence\"/>
          <nvpair id=\"fence-switch-hosts\" name=\"pcmk_host_list\" value=\"${CLUSTER_NODES[*]}\"/>
          <nvpair id=\"fence-switch-reboot\" name=\"pcmk_reboot_action\" value=\"off\"/>
        </instance_attributes>
        <operations>
          <op id=\"fence-switch-monitor\" name=\"monitor\" interval=\"60s\"/>
        </operations>
      </primitive>"
  fi
  cat > "$CLUSTER_RUN/cib-seed.xml" <<EOF
<cib validate-with="pacemaker-3.9" epoch="1" num_updates="0" admin_epoch="0">
  <configuration>
    <crm_config>
      <cluster_property_set id="cib-bootstrap-options">
        <nvpair id="cib-bootstrap-options-stonith-enabled" name="stonith-enabled" value="$stonith"/>
        <nvpair id="cib-bootstrap-options-dc-deadtime" name="dc-deadtime" value="2s"/>
      </cluster_property_set>
    </crm_config>
    <nodes/>
    <resources>
      $device
    </resources>
    <constraints/>
    <rsc_defaults>
      <meta_attributes id="rsc-options">
        <nvpair id="rsc-options-resource-stickiness" name="resource-stickiness" value="100"/>
      </meta_attributes>
    </rsc_defaults>
  </configuration>
  <status/>
</cib>
EOF
}

# Resource agents (executable files in DIR) appear as ocf:PROVIDER:NAME inside the nodes only.
cluster_add_agent() {
  local dir=${1:?agent directory} provider=${2:?provider}
  mkdir -p "$CLUSTER_RUN/ocf/$provider"
  cp -p "$dir"/* "$CLUSTER_RUN/ocf/$provider/"
  chmod 0755 "$CLUSTER_RUN/ocf/$provider"/*
}

# Storage both nodes see: the same directory mounted at the same path in each node (outside the
# nodes the mount point stays empty).
cluster_use_storage() {
  mkdir -p "$CLUSTER_RUN/storage" "$CLUSTER_RUN/shared"
  chmod 0755 "$CLUSTER_RUN/storage" "$CLUSTER_RUN/shared"
  CLUSTER_SHARED=$CLUSTER_RUN/shared
}

# The switch: a network namespace with one bridge; each node start adds a fresh veth pair, so
# a node's death takes only its own link away.
cluster_start_switch() {
  setpriv --pdeathsig KILL unshare --net sleep infinity &
  CLUSTER_SWITCH=$!
  CLUSTER_SWITCH_START=$(proc_start_time "$CLUSTER_SWITCH")
  cluster_wait 10 "the switch namespace" cluster_is_switch "$CLUSTER_SWITCH" "$CLUSTER_SWITCH_START"
  cluster_in_switch ip link add br0 type bridge
  cluster_in_switch ip link set br0 up
}

# True when PID:START is this shell's child `sleep infinity`, in a network namespace of its own
# (unshare has made it and exec'd the sleep).
cluster_is_switch() {
  local -a argv
  [ "$(proc_ppid "$1")" = "$BASHPID" ] || return 1
  mapfile -d '' argv 2>/dev/null < "/proc/$1/cmdline" || return 1
  [ "${argv[*]}" = "sleep infinity" ] || return 1
  [ "$(readlink "/proc/$1/ns/net")" != "$(readlink /proc/self/ns/net)" ] || return 1
  proc_is "$1" "$2"
}

# The init of NODE, started by the holder process HOLDER:START: the holder's child that runs
# node-init.sh for this run and node; prints "pid start" once it does.
cluster_find_init() {
  local holder=$1 holder_start=$2 node=$3 children child start
  local -a argv
  children=$(cat "/proc/$holder/task/$holder/children" 2>/dev/null) || return 1
  proc_is "$holder" "$holder_start" || return 1
  for child in $children; do
    start=$(proc_start_time "$child") || continue
    mapfile -d '' argv 2>/dev/null < "/proc/$child/cmdline" || continue
    [ "${argv[1]:-}" = "$CLUSTER_LIB_DIR/node-init.sh" ] && [ "${argv[2]:-}" = "$CLUSTER_RUN" ] &&
      [ "${argv[3]:-}" = "$node" ] || continue
    # Still the process that had that command line.
    proc_is "$child" "$start" || continue
    echo "$child $start"
    return 0
  done
  return 1
}

# Runs CMD in the namespaces KINDS (words among net, mnt, uts, pid) of process PID:START. The
# namespace files are opened first and the process checked after, so they are that process's
# whatever the kernel did with the pid meanwhile; when it is gone, CMD does not run (status 1).
# The held descriptors, the namespace ones included, are not passed on to CMD.
cluster_enter() {
  local pid=$1 start=$2 kinds=$3
  shift 3
  (
    args=() fds=()
    for kind in $kinds; do
      [ -e "/proc/$pid/ns/$kind" ] || exit 1
      exec {fd}<"/proc/$pid/ns/$kind"
      fds+=("$fd")
      case $kind in net) opt=--net ;; mnt) opt=--mount ;; uts) opt=--uts ;; pid) opt=--pid ;; esac
      args+=("$opt=/proc/$BASHPID/fd/$fd")
    done
    proc_is "$pid" "$start" || { echo "cluster: process $pid is gone" >&2; exit 1; }
    (
      for fd in "${fds[@]}" "${CLUSTER_PIDNS_FDS[@]}"; do exec {fd}<&-; done
      exec nsenter "${args[@]}" -- "$@"
    )
  )
}

cluster_in_switch() {
  cluster_enter "$CLUSTER_SWITCH" "$CLUSTER_SWITCH_START" net "$@"
}

cluster_in() {
  local node=$1
  shift
  cluster_enter "${CLUSTER_INIT[$node]:?node $node is not running}" "${CLUSTER_INIT_START[$node]}" \
    "net mnt uts pid" "$@"
}

# "pid:start " of each process inside NODE (its own numbering) whose command line matches the
# extended regular expression PATTERN: the form to compare over time or to signal later.
CLUSTER_IDENTITIES='for p in $(pgrep -f -- "$CLUSTER_PATTERN"); do
  s=$(proc_start_time "$p") && printf "%s:%s " "$p" "$s"; done'
cluster_identities_in() {
  CLUSTER_PATTERN=$2 cluster_in "$1" bash -c "$(declare -f proc_start_time); $CLUSTER_IDENTITIES" 2>/dev/null
}

# Sends SIGNAL to the process ID ("pid:start", from cluster_identities_in) inside NODE, checked
# right before the signal; fails when that process is gone.
cluster_kill_in() {
  local node=$1 signal=$2 id=$3
  cluster_in "$node" bash -c "$(declare -f proc_start_time proc_is proc_kill); proc_kill \"\$@\"" \
    _ "$signal" "${id%%:*}" "${id#*:}"
}

# cluster_in with a time limit: a cluster tool asked at the wrong moment can hang (crmadmin spins
# while there is no DC), and a test must never wait on it for ever.
cluster_tool() {
  local node=$1 seconds=$2
  shift 2
  cluster_in "$node" timeout -k 1 "$seconds" "$@"
}

cluster_node_alive() {
  local pid=${CLUSTER_INIT[$1]:-}
  [ -n "$pid" ] && proc_is "$pid" "${CLUSTER_INIT_START[$1]}"
}

# Collects this shell's own background child PID:START once it ends: `wait` only while the pid
# is that child, or no process at all (bash has reaped it already and answers from its record);
# never when a later process has the pid.
cluster_reap() {
  local pid=$1 start=$2 now
  if now=$(proc_start_time "$pid"); then
    [ "$now" = "$start" ] || return 0
  fi
  wait "$pid" 2>/dev/null
  return 0
}

cluster_node_start() {
  local node=${1:?node name}
  local dir=$CLUSTER_RUN/$node
  # A node that was powered off (fenced) is collected first.
  cluster_node_kill "$node"
  rm -f "$dir/ready"
  setpriv --pdeathsig KILL unshare --net --mount --uts --pid --fork --mount-proc --kill-child \
    --propagation private bash "$CLUSTER_LIB_DIR/node-init.sh" "$CLUSTER_RUN" "$node" \
    >>"$dir/init.log" 2>&1 &
  local holder=$!
  CLUSTER_HOLDER[$node]=$holder
  CLUSTER_HOLDER_START[$node]=$(proc_start_time "$holder")
  local found="" init start
  local deadline=$((SECONDS + 20))
  until found=$(cluster_find_init "$holder" "${CLUSTER_HOLDER_START[$node]}" "$node"); do
    if [ "$SECONDS" -ge "$deadline" ] || ! proc_is "$holder" "${CLUSTER_HOLDER_START[$node]}"; then
      cluster_say "$node: its namespaces did not come up"
      return 1
    fi
    sleep 0.05
  done
  read -r init start <<< "$found"
  CLUSTER_INIT[$node]=$init
  CLUSTER_INIT_START[$node]=$start
  # Whole or not at all: the sampler reads it at any moment.
  echo "$init $start" > "$dir/init.pid.new" && mv -f "$dir/init.pid.new" "$dir/init.pid"
  # The node's pid namespace, held (and named) for the leftover check at tear-down.
  local nsfd
  exec {nsfd}<"/proc/$init/ns/pid"
  if ! proc_is "$init" "$start"; then
    exec {nsfd}<&-
    cluster_say "$node: its init ended at once"
    return 1
  fi
  CLUSTER_PIDNS_FDS+=("$nsfd")
  CLUSTER_PIDNS[$node]="${CLUSTER_PIDNS[$node]:-} $(readlink "/proc/$BASHPID/fd/$nsfd")"
  cluster_wait 20 "$node's init to prepare the node" test -e "$dir/ready" || { cat "$dir/init.log"; return 1; }

  # Its own link to the switch, created in the switch so that the host never holds an end; the
  # far end goes to the node's network namespace, opened and checked to be the init's.
  CLUSTER_GENERATION=$((CLUSTER_GENERATION + 1))
  local port="v${node#node}g$CLUSTER_GENERATION"
  (
    exec {netfd}<"/proc/$init/ns/net"
    proc_is "$init" "$start" || exit 1
    cluster_in_switch ip link add "$port" type veth peer name eth0 netns "/proc/$BASHPID/fd/$netfd"
  ) || { cluster_say "$node: no link to the switch"; return 1; }
  cluster_in_switch ip link set "$port" master br0 up
  CLUSTER_PORT[$node]=$port
  cluster_in "$node" ip addr add "$(cluster_node_address "$node")/24" dev eth0
  cluster_in "$node" ip link set eth0 up

  cluster_in "$node" setsid -f corosync -f -c /etc/corosync/corosync.conf </dev/null >>"$dir/corosync.out" 2>&1
  cluster_wait 30 "$node's corosync" cluster_in "$node" corosync-cmapctl -g totem.token || return 1
  cluster_in "$node" env PCMK_logfile="$dir/pacemaker.log" PCMK_stderr=no \
    setsid -f pacemakerd </dev/null >>"$dir/pacemaker.out" 2>&1
  cluster_say "$node up (init pid $init, address $(cluster_node_address "$node"))"
}

# The init ignores every signal but SIGKILL and its pid stays its own until the holder reaps it,
# so checked right before the signal it is the node's init. The node is gone when that process
# (pid and start time) is: its whole pid namespace has ended by then. Also for a node the power
# switch has powered off already.
cluster_node_kill() {
  local node=$1
  local pid=${CLUSTER_INIT[$node]:-} start=${CLUSTER_INIT_START[$node]:-}
  [ -n "$pid" ] || return 0
  rm -f "$CLUSTER_RUN/$node/init.pid"
  cluster_cut_power "$node" "$pid" "$start" || true
  cluster_reap "${CLUSTER_HOLDER[$node]}" "${CLUSTER_HOLDER_START[$node]}"
  unset "CLUSTER_INIT[$node]" "CLUSTER_INIT_START[$node]"
  unset "CLUSTER_HOLDER[$node]" "CLUSTER_HOLDER_START[$node]"
}

# Power off: SIGKILL of the node's init PID:START (checked right before the signal), then a thaw
# of the node's freezer cgroups, whose processes the kernel's kill of the whole pid namespace
# cannot end while they are frozen (thawed after the signal, they die before running again, as
# with a power cut); returns once that init is gone (at most 30 s).
cluster_cut_power() {
  local node=$1 pid=$2 start=$3 cgroup
  proc_kill KILL "$pid" "$start" 2>/dev/null || true
  if [ -f "$CLUSTER_RUN/$node/freezers" ]; then
    while read -r cgroup; do
      [ -f "$cgroup/freezer.state" ] && echo THAWED > "$cgroup/freezer.state" 2>/dev/null
    done < "$CLUSTER_RUN/$node/freezers"
  fi
  local deadline=$((SECONDS + 30))
  while proc_is "$pid" "$start"; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      cluster_say "$node: its init (pid $pid) still exists 30 s after SIGKILL"
      return 1
    fi
    sleep 0.05
  done
}

# Fencing for the cluster (call after cluster_create, before the first node starts): the seed
# CIB gets stonith-enabled=true and the device fence-switch (fence_kivo, every node, reboot done
# as off), the agent appears as /usr/sbin/fence_kivo inside the nodes, and the power switch runs
# here on the host. Each power-off is a line "EPOCH off NODE by REQUESTER ..." in
# $CLUSTER_RUN/fence/log.
cluster_use_fencing() {
  CLUSTER_FENCING=1
  mkdir -p "$CLUSTER_RUN/fence/requests" "$CLUSTER_RUN/fence/replies" "$CLUSTER_RUN/sbin"
  chmod 0755 "$CLUSTER_RUN/fence" "$CLUSTER_RUN/sbin"
  chmod 0700 "$CLUSTER_RUN/fence/requests" "$CLUSTER_RUN/fence/replies"
  : > "$CLUSTER_RUN/fence/log"
  echo "${CLUSTER_NODES[*]}" > "$CLUSTER_RUN/fence/nodes"
  install -m 0755 "$CLUSTER_LIB_DIR/fence_kivo" "$CLUSTER_RUN/sbin/fence_kivo"
  cluster_write_cib_seed
  touch "$CLUSTER_RUN/fence/powered"
  CLUSTER_ON_TEARDOWN+=(cluster_power_stop)
  (
    trap - EXIT INT TERM
    while [ -e "$CLUSTER_RUN/fence/powered" ]; do
      for request in "$CLUSTER_RUN/fence/requests"/*; do
        [ -f "$request" ] || continue
        cluster_power_serve "$request"
      done
      sleep 0.05
    done
  ) &
  CLUSTER_POWER=$!
  CLUSTER_POWER_START=$(proc_start_time "$CLUSTER_POWER")
}

# Answers one request of fence_kivo ("ACTION NODE REQUESTER"): the exit code on the reply's first
# line, what was done after it. The node's init is the one in its pid file (pid and start time;
# cluster_node_start writes it, a kill removes it): no file, no node, the power is off.
cluster_power_serve() {
  local request=$1 id action node requester rc=0 text pid start
  id=${request##*/}
  action= node= requester=
  read -r action node requester < "$request" || true
  rm -f "$request"
  [ -n "$action" ] || action=unreadable
  case " ${CLUSTER_NODES[*]} " in *" $node "*) ;; *) node= ;; esac
  if [ "$action" = monitor ]; then
    text="power switch ready"
  elif [ -z "$node" ]; then
    rc=1 text="no such node"
  elif ! read -r pid start 2>/dev/null < "$CLUSTER_RUN/$node/init.pid" || ! proc_is "$pid" "$start"; then
    case $action in
      status) rc=2 text="$node is off" ;;
      off) text="$node was already off"
           echo "$EPOCHREALTIME off $node by $requester (already off)" >> "$CLUSTER_RUN/fence/log" ;;
      *) rc=1 text="$node is off; the harness boots nodes (cluster_node_start)" ;;
    esac
  else
    case $action in
      status) text="$node is on" ;;
      off)
        rm -f "$CLUSTER_RUN/$node/init.pid"
        if cluster_cut_power "$node" "$pid" "$start"; then
          text="$node powered off"
          echo "$EPOCHREALTIME off $node by $requester (init pid $pid)" >> "$CLUSTER_RUN/fence/log"
        else
          rc=1 text="$node did not go off"
        fi ;;
      *) rc=1 text="$node is on; powering on is the harness's job" ;;
    esac
  fi
  printf '%s\n%s\n' "$rc" "power switch: $text" > "$CLUSTER_RUN/fence/replies/.$id"
  mv -f "$CLUSTER_RUN/fence/replies/.$id" "$CLUSTER_RUN/fence/replies/$id"
}

cluster_power_stop() {
  rm -f "$CLUSTER_RUN/fence/powered"
  if [ -n "$CLUSTER_POWER" ]; then
    cluster_reap "$CLUSTER_POWER" "$CLUSTER_POWER_START"
    CLUSTER_POWER=
  fi
}

# Lines of the fence log (node powered off, by whom) from epoch SINCE on.
cluster_fenced_since() {
  awk -v k="$1" '$1 >= k' "$CLUSTER_RUN/fence/log" 2>/dev/null
}

# Freezes the processes of NODE whose command line matches the extended regular expression
# PATTERN in a freezer cgroup of their own (cgroup v1): they stay, and SIGKILL does not end them,
# until the power switch or the tear-down thaws them. Each process is moved in from inside the
# node (a pid written to cgroup.procs is read in the writer's pid namespace), checked by its start
# time right before. Prints how many were frozen.
cluster_freeze_in() {
  local node=$1 pattern=$2 cgroup ids
  cgroup=/sys/fs/cgroup/freezer/kivo-${CLUSTER_RUN##*.}-$node
  [ -d /sys/fs/cgroup/freezer ] || { cluster_say "no cgroup v1 freezer here"; return 1; }
  mkdir -p "$cgroup" || return 1
  grep -qxF "$cgroup" "$CLUSTER_RUN/$node/freezers" 2>/dev/null || echo "$cgroup" >> "$CLUSTER_RUN/$node/freezers"
  ids=$(cluster_identities_in "$node" "$pattern")
  [ -n "$ids" ] || { cluster_say "$node: nothing matches '$pattern'"; return 1; }
  cluster_in "$node" bash -c "$(declare -f proc_start_time proc_is)"'
    cgroup=$1; shift
    for id in "$@"; do proc_is "${id%%:*}" "${id#*:}" && echo "${id%%:*}" > "$cgroup/cgroup.procs"; done' \
    _ "$cgroup" $ids || return 1
  echo FROZEN > "$cgroup/freezer.state"
  cluster_wait 10 "$node's processes to freeze" grep -qx FROZEN "$cgroup/freezer.state" || return 1
  wc -l < "$cgroup/cgroup.procs"
}

# Thaws and removes the freezer cgroups of every node (tear-down; the nodes are gone by then).
cluster_remove_freezers() {
  local node cgroup
  for node in "${CLUSTER_NODES[@]}"; do
    [ -f "$CLUSTER_RUN/$node/freezers" ] || continue
    while read -r cgroup; do
      [ -d "$cgroup" ] || continue
      echo THAWED > "$cgroup/freezer.state" 2>/dev/null
      rmdir "$cgroup" 2>/dev/null || { sleep 0.2; rmdir "$cgroup" 2>/dev/null; }
    done < "$CLUSTER_RUN/$node/freezers"
  done
}

# A network cut: NODE's link to the switch goes down (or, with "up", comes back); the node and
# its daemons go on running, the fence device (the power switch on the host) stays reachable.
cluster_link() {
  cluster_in_switch ip link set "${CLUSTER_PORT[$1]:?node $1 has no link}" "${2:-down}"
}

# The node that is the DC, as NODE sees it (empty while there is none).
cluster_dc() {
  cluster_tool "$1" 10 crm_mon -1 --output-as=xml 2>/dev/null |
    sed -n 's/.*<current_dc present="true".* name="\([^"]*\)".*/\1/p'
}
cluster_has_dc() { [ -n "$(cluster_dc "$1")" ]; }

# Settled: the DC is idle and the scheduler has no action to take, twice, 0.3 s apart
# (`crm_resource --wait` polls only every 2 s).
cluster_idle_once() {
  local node=$1 dc
  dc=$(cluster_dc "$node")
  [ -n "$dc" ] || return 1
  grep -q S_IDLE <<<"$(cluster_tool "$node" 10 crmadmin -t 5000 -q -S "$dc" 2>&1)" || return 1
  grep -q '<actions/>' <<<"$(cluster_tool "$node" 20 crm_simulate -LS --output-as=xml 2>/dev/null)" || return 1
}
cluster_idle() {
  cluster_idle_once "$1" && sleep 0.3 && cluster_idle_once "$1"
}
cluster_settle() {
  cluster_wait "${2:-90}" "the cluster to settle (seen from $1)" cluster_idle "$1"
}

# Members online, as NODE sees them.
cluster_online_nodes() {
  cluster_tool "$1" 10 crm_node -p 2>/dev/null
}

# Where RESOURCE runs, as NODE sees it: the node names, one a line.
cluster_locate() {
  cluster_tool "$1" 10 crm_resource --locate -r "$2" 2>/dev/null | sed -n 's/.* is running on: \([^ ]*\).*/\1/p'
}

# Processes inside NODE whose command line matches the extended regular expression PATTERN,
# seen from the node's own pid namespace (the host sees every node's processes).
cluster_pids_in() {
  cluster_in "$1" pgrep -f -- "$2" 2>/dev/null | tr '\n' ' '
}

# Whether process PID lives in a pid namespace a node ever had (those are held, so their ids are
# ours alone; and no process can enter them once their init is gone).
cluster_in_node_pidns() {
  local wanted=" " node ns
  for node in "${!CLUSTER_PIDNS[@]}"; do
    wanted+="${CLUSTER_PIDNS[$node]} "
  done
  ns=$(readlink "/proc/$1/ns/pid" 2>/dev/null) || return 1
  case "$wanted" in *" $ns "*) return 0 ;; esac
  return 1
}

# Pids (host numbering) of processes still living in any pid namespace a node ever had.
cluster_leftovers() {
  local proc
  for proc in /proc/[0-9]*; do
    cluster_in_node_pidns "${proc#/proc/}" && printf '%s ' "${proc#/proc/}"
  done
}

# Returns STATUS (default 0), or 1 when processes were left in a node's namespaces (they are
# listed in CLUSTER_LEFTOVERS, then killed); with a non-zero STATUS it shows the end of each
# node's Pacemaker log first.
cluster_teardown() {
  local status=${1:-0}
  trap - EXIT INT TERM
  [ -n "$CLUSTER_RUN" ] || return "$status"
  local node hook
  for hook in "${CLUSTER_ON_TEARDOWN[@]}"; do
    $hook || true
  done
  for node in "${!CLUSTER_INIT[@]}"; do
    if [ "$status" -ne 0 ] && [ -f "$CLUSTER_RUN/$node/pacemaker.log" ]; then
      echo "---- last lines of $node's pacemaker log"
      tail -n 25 "$CLUSTER_RUN/$node/pacemaker.log"
    fi
    cluster_node_kill "$node"
  done
  if [ -n "$CLUSTER_SWITCH" ]; then
    proc_kill KILL "$CLUSTER_SWITCH" "$CLUSTER_SWITCH_START" 2>/dev/null || true
    cluster_reap "$CLUSTER_SWITCH" "$CLUSTER_SWITCH_START"
    CLUSTER_SWITCH=
  fi
  cluster_remove_freezers
  CLUSTER_LEFTOVERS=$(cluster_leftovers)
  if [ -n "$CLUSTER_LEFTOVERS" ]; then
    cluster_say "teardown: processes left in the nodes' namespaces: $CLUSTER_LEFTOVERS"
    local pid
    for pid in $CLUSTER_LEFTOVERS; do
      # Checked again right before the signal: a pid taken over since is in another namespace.
      cluster_in_node_pidns "$pid" && kill -KILL "$pid" 2>/dev/null
    done
    status=1
  fi
  local fd
  for fd in "${CLUSTER_PIDNS_FDS[@]}"; do exec {fd}<&-; done
  CLUSTER_PIDNS_FDS=()
  for hook in "${CLUSTER_AFTER_TEARDOWN[@]}"; do
    $hook || true
  done
  if [ -n "${KIVO_CLUSTER_KEEP:-}" ]; then
    cluster_say "kept $CLUSTER_RUN"
  else
    rm -rf "$CLUSTER_RUN"
  fi
  CLUSTER_RUN=
  return "$status"
}
