# The queue manager as a cluster resource, on top of pacemaker-lib.sh (the Pacemaker tests'
# shared helper) and cluster-lib.sh, which it sources: a simulated MQ installation (on the nodes'
# shared storage when there is one), the MQ account, the resource agent inside the nodes, the
# primitive, a sampler that watches where the queue manager's processes run, the opening and
# close of a cluster test, and the failover scenario the two-node test and the cluster demo share.
#
# Environment (ctest gives it; kivo_find_build fills in the build tree's otherwise): KIVOAGENT,
# MQSIM, OCF_AGENT_DIR, KIVO_TEST_ACCOUNT_FILE.

source "$(dirname "${BASH_SOURCE[0]}")/pacemaker-lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/cluster-lib.sh"

KIVO_QM=${KIVO_QM:-QM1}
KIVO_RESOURCE=${KIVO_RESOURCE:-QM1}
# The queue manager's own processes (amqzxma0.exe -m QM1 and its siblings).
KIVO_QM_PATTERN="-m ${KIVO_QM}( |\$)"
KIVO_HOME=
KIVO_ACCOUNT_CREATED=
KIVO_SAMPLER=
KIVO_SAMPLER_START=
KIVO_CYCLE=
# The failover scenario's nodes: where the resource ran first, and the other one.
KIVO_FIRST=
KIVO_OTHER=
# Seconds from the kill to a monitor saying online on the other node, and of the move back.
KIVO_FAILOVER=
KIVO_MOVE=
# How a scenario shared by the tests and the cluster demo reports. A test counts each failed check
# (pm_fail) and stops at a fatal one (pm_finish); the demo, which ends at its first failure with
# the number of its step, names the command that does that in KIVO_STOP.
KIVO_STOP=${KIVO_STOP:-}

# The programs and the OCF agent of the build tree.
kivo_find_build() {
  local build
  build=${KIVO_BUILD_DIR:-$(cd "$CLUSTER_LIB_DIR/../.." && pwd)/build/default}
  KIVOAGENT=${KIVOAGENT:-$build/framework/host/kivoagent}
  MQSIM=${MQSIM:-$build/mqsim/mqsim}
  OCF_AGENT_DIR=${OCF_AGENT_DIR:-$build/ocf/resource.d/kivo}
  local need
  for need in "$KIVOAGENT" "$MQSIM" "$OCF_AGENT_DIR/WebSphereMQ"; do
    if [ ! -x "$need" ]; then
      echo "kivo-cluster: $need is not built" >&2
      return 1
    fi
  done
}

# The MQ account (PM_USER, PM_PASSWORD, PM_ENCODED): the test fixture's account, made here when
# ctest did not pass its file; with "temporary", a fresh local account with a random password
# that tear-down removes.
kivo_account() {
  if [ "${1:-}" = temporary ]; then
    PM_USER="kivocl$(head -c 4 /dev/urandom | od -An -tx1 | tr -d ' \n')"
    PM_PASSWORD=$(head -c 18 /dev/urandom | base64 | tr -d '/+=' | head -c 20)
    useradd --create-home --shell /bin/sh --comment "kivo cluster demo account" "$PM_USER" || return 1
    KIVO_ACCOUNT_CREATED=$PM_USER
    CLUSTER_AFTER_TEARDOWN+=(kivo_remove_account)
    # The password goes through standard input, never through a command line.
    printf '%s:%s\n' "$PM_USER" "$PM_PASSWORD" | chpasswd || return 1
    PM_ENCODED=$(printf '%s\n' "$PM_PASSWORD" | "$KIVOAGENT" encode-password) || return 1
  else
    if [ -z "${KIVO_TEST_ACCOUNT_FILE:-}" ]; then
      KIVO_TEST_ACCOUNT_FILE=$CLUSTER_RUN/account.secret
      bash "$CLUSTER_LIB_DIR/../fixtures/test-account.sh" "$KIVO_TEST_ACCOUNT_FILE"
    fi
    pm_read_account
  fi
  # The agent reads the encoded password from a root-only file, so it never stands in the CIB.
  (umask 077 && printf '%s\n' "$PM_ENCODED" > "$CLUSTER_RUN/mqpassword")
}

kivo_remove_account() {
  if [ -n "$KIVO_ACCOUNT_CREATED" ]; then
    userdel --remove "$KIVO_ACCOUNT_CREATED" 2>/dev/null || true
    KIVO_ACCOUNT_CREATED=
  fi
}

# A simulated installation with the queue manager, owned by the MQ account; on the shared
# storage when the cluster has some. KIVO_HOME is its path as the nodes see it. The tear-down
# first looks for double-start records in it (pm_check_double_starts), while it is still there.
kivo_installation() {
  case " ${CLUSTER_ON_TEARDOWN[*]} " in
    *" pm_check_double_starts "*) ;;
    *) CLUSTER_ON_TEARDOWN+=(pm_check_double_starts) ;;
  esac
  if [ -n "$CLUSTER_SHARED" ]; then
    PM_BASE=$CLUSTER_RUN/storage pm_make_installation "$KIVO_QM" || return 1
    KIVO_HOME=$CLUSTER_SHARED/${PM_HOME#"$CLUSTER_RUN/storage/"}
  else
    PM_BASE=$CLUSTER_RUN pm_make_installation "$KIVO_QM" || return 1
    KIVO_HOME=$PM_HOME
  fi
}

# The build tree's OCF agent, visible as ocf:kivo:WebSphereMQ inside the nodes only.
kivo_agent() {
  cluster_add_agent "$OCF_AGENT_DIR" kivo
}

# Adds the primitive on NODE's cluster, with a level-0 monitor every MONITOR seconds; its stop
# timeout is KIVO_STOP_TIMEOUT (default 60s).
kivo_add_primitive() {
  local node=$1 monitor=${2:-3}
  local r=$KIVO_RESOURCE
  cluster_tool "$node" 30 cibadmin --create -o resources --xml-text "<primitive id='$r' class='ocf' provider='kivo' type='WebSphereMQ'>
  <instance_attributes id='$r-attrs'>
    <nvpair id='$r-qm' name='QueueManager' value='$KIVO_QM'/>
    <nvpair id='$r-home' name='Home' value='$KIVO_HOME'/>
    <nvpair id='$r-mqver' name='MQVer' value='7.0'/>
    <nvpair id='$r-domain' name='MQDomain' value='.'/>
    <nvpair id='$r-user' name='MQUser' value='$PM_USER'/>
    <nvpair id='$r-pwfile' name='MQPasswordFile' value='$CLUSTER_RUN/mqpassword'/>
    <nvpair id='$r-cmdsrv' name='CommandServer' value='1'/>
  </instance_attributes>
  <operations>
    <op id='$r-start' name='start' interval='0' timeout='60s'/>
    <op id='$r-stop' name='stop' interval='0' timeout='${KIVO_STOP_TIMEOUT:-60s}'/>
    <op id='$r-monitor' name='monitor' interval='${monitor}s' timeout='30s'/>
  </operations>
</primitive>"
}

# True when NODE's status section records a recurring monitor of the resource on ON that said
# running (rc 0): Pacemaker's own monitor, run right after a start.
kivo_monitor_ok() {
  local node=$1 on=$2
  cluster_tool "$node" 10 cibadmin -Q -o status --xpath \
    "//node_state[@uname='$on']//lrm_resource[@id='$KIVO_RESOURCE']/lrm_rsc_op[@operation='monitor' and @rc-code='0' and @interval!='0']"
}

# True when NODE's status section records a successful stop of the resource on ON.
kivo_stopped_on() {
  local node=$1 on=$2
  cluster_tool "$node" 10 cibadmin -Q -o status --xpath \
    "//node_state[@uname='$on']//lrm_resource[@id='$KIVO_RESOURCE']/lrm_rsc_op[@operation='stop' and @rc-code='0']"
}

kivo_qm_pids() { cluster_pids_in "$1" "$KIVO_QM_PATTERN"; }

# The sampler: every ~0.1 s it lists the queue manager's processes (pid:start) inside each
# node's own pid namespace and records an overlap when one node's processes are seen on both
# sides of a sample of the other node that also found some (the same processes before and after,
# so they ran throughout). It reads the nodes' current init (pid and start time) from their pid
# files, so node restarts are followed and a dead node's recycled pid is never entered. Lines
# "TIME node1:N node2:N" go to $CLUSTER_RUN/samples.
kivo_sampler_start() {
  : > "$CLUSTER_RUN/samples"
  : > "$CLUSTER_RUN/overlaps"
  touch "$CLUSTER_RUN/sampling"
  CLUSTER_ON_TEARDOWN+=(kivo_sampler_stop)
  (
    trap - EXIT INT TERM
    sample() {
      local init start
      read -r init start 2>/dev/null < "$CLUSTER_RUN/$1/init.pid" || return 0
      CLUSTER_PATTERN=$KIVO_QM_PATTERN cluster_enter "$init" "$start" "mnt pid" \
        bash -c "$(declare -f proc_start_time); $CLUSTER_IDENTITIES" 2>/dev/null
    }
    turn=0
    while [ -e "$CLUSTER_RUN/sampling" ]; do
      if [ "$turn" -eq 0 ]; then a=node1 b=node2; else a=node2 b=node1; fi
      turn=$((1 - turn))
      before=$(sample "$a")
      other=$(sample "$b")
      after=$(sample "$a")
      at=$EPOCHREALTIME
      both=
      if [ -n "$other" ]; then
        for id in $before; do
          case " $after " in *" $id "*) both=yes ;; esac
        done
      fi
      if [ -n "$both" ]; then
        echo "$at $a:[$before] $b:[$other] $a:[$after]" >> "$CLUSTER_RUN/overlaps"
      fi
      declare -A count=([$a]=$(wc -w <<<"$after") [$b]=$(wc -w <<<"$other"))
      echo "$at node1:${count[node1]} node2:${count[node2]}" >> "$CLUSTER_RUN/samples"
      sleep 0.1
    done
  ) &
  KIVO_SAMPLER=$!
  KIVO_SAMPLER_START=$(proc_start_time "$KIVO_SAMPLER")
}

kivo_sampler_stop() {
  rm -f "$CLUSTER_RUN/sampling"
  if [ -n "$KIVO_SAMPLER" ]; then
    cluster_reap "$KIVO_SAMPLER" "$KIVO_SAMPLER_START"
    KIVO_SAMPLER=
  fi
}

# Samples that saw the queue manager on NODE.
kivo_samples_on() { grep -c " $1:[1-9]" "$CLUSTER_RUN/samples" || true; }

# Stops the test at a step that failed: later steps would only report its consequences.
kivo_fatal() {
  [ -z "$KIVO_STOP" ] || "$KIVO_STOP" "$*"
  pm_fail "$*"
  pm_finish
}

# A failed check after which the test goes on (the demo stops).
kivo_check_failed() {
  [ -z "$KIVO_STOP" ] || "$KIVO_STOP" "$*"
  pm_fail "$*"
}

# A real-cluster test's opening: skipped without root or the cluster stack, stopped when the build
# lacks a program; the clock of its whole cycle starts.
kivo_cluster_test() {
  cluster_require_root
  kivo_find_build || exit 1
  KIVO_CYCLE=$EPOCHREALTIME
}

# A real-cluster test's close: the tear-down, which must find no process left in the nodes, the
# time of the whole cycle under NAME ("two-node" prints "two-node cycle: S s"), and the verdict.
kivo_cluster_finish() {
  local name=$1
  cluster_teardown "$((PM_FAILURES > 0))"
  [ -z "$CLUSTER_LEFTOVERS" ] && pm_pass "tear-down: no process left in the nodes" ||
    pm_fail "tear-down found processes left in the nodes: $CLUSTER_LEFTOVERS"
  echo "$name cycle: $(cluster_elapsed "$KIVO_CYCLE" "$EPOCHREALTIME") s"
  pm_finish
}

# The resource's fail count on ON, as NODE sees it (0 when there is none).
kivo_failcount() {
  local value
  value=$(cluster_tool "$1" 10 crm_failcount --query -r "$KIVO_RESOURCE" -N "$2" 2>/dev/null |
    sed -n 's/.*value=\([^ ]*\).*/\1/p')
  echo "${value:-0}"
}

# Counts the words of "$1" (a list of pids).
kivo_count() { wc -w <<< "$1" | tr -d ' '; }

# Whether NODE's cluster has all the nodes online.
kivo_all_online() { [ "$(cluster_online_nodes "$1" | wc -w)" -eq "${#CLUSTER_NODES[@]}" ]; }

# Brings up one node with the MQ account, an installation and the agent, and waits until the
# cluster has settled; stops the test at the first step that fails.
kivo_one_node() {
  cluster_create 1
  kivo_account
  kivo_installation || kivo_fatal "cannot make the installation"
  kivo_agent
  cluster_node_start node1 || kivo_fatal "node1 did not start"
  cluster_wait 90 "a DC" cluster_has_dc node1 || kivo_fatal "no DC"
  cluster_settle node1 || kivo_fatal "the new cluster did not settle"
}

# Brings up two nodes with the test fence device and the shared storage, the MQ account (with
# "temporary", a fresh one: kivo_account), an installation on the storage and the agent, and
# waits until the cluster has settled; stops the test at the first step that fails.
kivo_two_fenced_nodes() {
  cluster_create 2
  cluster_use_fencing
  cluster_use_storage
  kivo_account "$@" || kivo_fatal "cannot make the MQ account"
  kivo_installation || kivo_fatal "cannot make the installation on the shared storage"
  kivo_agent
  cluster_node_start node1 || kivo_fatal "node1 did not start"
  cluster_node_start node2 || kivo_fatal "node2 did not start"
  cluster_wait 90 "a DC" cluster_has_dc node1 || kivo_fatal "no DC"
  cluster_wait 180 "both nodes online" kivo_all_online node1 || kivo_fatal "the nodes did not join"
  cluster_settle node1 || kivo_fatal "the new cluster did not settle"
}

# The time (epoch seconds) of the first line of a node's log FILE (corosync.log, pacemaker.log)
# at or after epoch SINCE that matches the extended regular expression PATTERN; empty when none.
kivo_log_time() {
  local file=$1 pattern=$2 since=$3 when t
  [ -f "$file" ] || return 0
  grep -E -- "$pattern" "$file" | awk '{ print $1, $2, $3 }' | while read -r when; do
    t=$(date -d "$when" +%s.%N 2>/dev/null) || continue
    if awk -v t="$t" -v k="$since" 'BEGIN { exit !(t >= k) }'; then
      echo "$t"
      break
    fi
  done
}

# Where a failover's time went, from the survivor NODE's logs: seconds from the kill (epoch
# KILLED) to corosync's new membership, to the start of the resource beginning, and to its first
# monitor's result. Prints one line.
kivo_failover_breakdown() {
  local node=$1 killed=$2 dir=$CLUSTER_RUN/$1 name t
  local -A at=()
  local -A pattern=([membership]="A new membership"
                    [start]="Requesting local execution of start operation for $KIVO_RESOURCE "
                    [monitor]="Result of monitor operation for $KIVO_RESOURCE on $node: ok")
  for name in membership start monitor; do
    local file=$dir/pacemaker.log
    [ "$name" = membership ] && file=$dir/corosync.log
    t=$(kivo_log_time "$file" "${pattern[$name]}" "$killed")
    at[$name]=${t:+$(cluster_elapsed "$killed" "$t")}
  done
  echo "failover breakdown: new membership ${at[membership]:-?} s, start begun ${at[start]:-?} s, first monitor ok ${at[monitor]:-?} s after the kill"
}

# The failover scenario, step by step (two nodes, fencing on, the sampler running from the first
# step to the last): the resource is placed, its node killed, the survivor fences it and only
# then starts it, the killed node rejoins without taking it back, and crm_resource --move brings
# it back with the stop on the old node first.

# On two nodes: adds the primitive and waits for its first monitor to say running, on one node
# only; sets KIVO_FIRST (where it runs) and KIVO_OTHER. The scenario's first step, and the
# double-start test's.
kivo_place_primitive() {
  local r=$KIVO_RESOURCE
  kivo_add_primitive node1 3 || kivo_fatal "cibadmin --create of the primitive failed"
  cluster_settle node1 || kivo_fatal "the cluster did not settle after the primitive was added"
  KIVO_FIRST=$(cluster_locate node1 "$r")
  case $KIVO_FIRST in
    node1) KIVO_OTHER=node2 ;;
    node2) KIVO_OTHER=node1 ;;
    *) kivo_fatal "$r runs on '$KIVO_FIRST': $(cluster_tool node1 10 crm_mon -1 -r -f)" ;;
  esac
  cluster_wait 30 "a monitor of $r on $KIVO_FIRST" kivo_monitor_ok node1 "$KIVO_FIRST" ||
    kivo_fatal "no monitor said online on $KIVO_FIRST"
  pm_pass "$r started on $KIVO_FIRST"
  [ "$(kivo_count "$(kivo_qm_pids "$KIVO_FIRST")")" -gt 0 ] && [ -z "$(kivo_qm_pids "$KIVO_OTHER")" ] &&
    pm_pass "its processes run on $KIVO_FIRST only" ||
    kivo_fatal "processes on $KIVO_FIRST: '$(kivo_qm_pids "$KIVO_FIRST")', on $KIVO_OTHER: '$(kivo_qm_pids "$KIVO_OTHER")'"
}

# The first node dies at once (SIGKILL of its init: corosync, pacemaker and the queue manager with
# it); the other node must fence it before it starts the resource. Sets KIVO_FAILOVER.
kivo_failover_kill() {
  local r=$KIVO_RESOURCE first=$KIVO_FIRST survivor=$KIVO_OTHER killed fenced fenced_at started
  cluster_say "SIGKILL to $first's init"
  killed=$EPOCHREALTIME
  cluster_node_kill "$first"
  cluster_wait 90 "a monitor saying online on $survivor" kivo_monitor_ok "$survivor" "$survivor" ||
    kivo_fatal "$survivor did not take $r over: $(cluster_tool "$survivor" 10 crm_mon -1 -r -f)"
  KIVO_FAILOVER=$(cluster_elapsed "$killed" "$EPOCHREALTIME")
  echo "failover time: $KIVO_FAILOVER s (token $CLUSTER_TOKEN_MS ms: $first killed, $r online on $survivor)"
  kivo_failover_breakdown "$survivor" "$killed"
  # Fenced first: the power switch took the survivor's request to power the dead node off before
  # the survivor's start began (the node was off already, a crash; the cluster cannot know that).
  fenced=$(cluster_fenced_since "$killed")
  fenced_at=$(awk -v n="$first" -v by="$survivor" '$3 == n && $5 == by { print $1; exit }' <<< "$fenced")
  started=$(kivo_log_time "$CLUSTER_RUN/$survivor/pacemaker.log" "Requesting local execution of start operation for $r " "$killed")
  if [ -n "$fenced_at" ] && [ -n "$started" ] && awk -v a="$fenced_at" -v b="$started" 'BEGIN { exit !(a <= b) }'; then
    pm_pass "$first fenced by $survivor $(cluster_elapsed "$killed" "$fenced_at") s after the kill, before the start"
  else
    kivo_check_failed "fencing before the start: fence log '${fenced}', start begun at '${started}'"
  fi
  [ "$(kivo_count "$(kivo_qm_pids "$survivor")")" -gt 0 ] && pm_pass "$r runs on $survivor" ||
    kivo_check_failed "no process of $r on $survivor after the failover"
  cluster_settle "$survivor" || kivo_fatal "the survivor did not settle"
}

# The killed node boots again and takes the CIB from the survivor; stickiness keeps the resource
# where it is.
kivo_failover_rejoin() {
  local r=$KIVO_RESOURCE first=$KIVO_FIRST survivor=$KIVO_OTHER
  cluster_node_start "$first" || kivo_fatal "$first did not start again"
  cluster_wait 90 "$first to rejoin" kivo_all_online "$survivor" || kivo_fatal "$first did not rejoin"
  cluster_settle "$survivor" || kivo_fatal "the cluster did not settle after the rejoin"
  [ "$(cluster_locate "$survivor" "$r")" = "$survivor" ] && pm_pass "after the rejoin $r stays on $survivor" ||
    kivo_check_failed "after the rejoin $r runs on '$(cluster_locate "$survivor" "$r")'"
  [ -z "$(kivo_qm_pids "$first")" ] && pm_pass "no process of $r on the rejoined $first" ||
    kivo_check_failed "processes of $r on the rejoined $first: $(kivo_qm_pids "$first")"
}

# The graceful move back: offline on the survivor first, then online on the rejoined node; the
# constraint the move left is cleared and the resource stays. Sets KIVO_MOVE.
kivo_failover_move_back() {
  local r=$KIVO_RESOURCE first=$KIVO_FIRST survivor=$KIVO_OTHER moved stopped started
  cluster_say "crm_resource --move -r $r -N $first"
  moved=$EPOCHREALTIME
  cluster_tool "$survivor" 30 crm_resource --move -r "$r" -N "$first" >/dev/null 2>&1 ||
    kivo_fatal "crm_resource --move failed"
  cluster_wait 60 "a monitor saying online on $first" kivo_monitor_ok "$survivor" "$first" ||
    kivo_fatal "$r did not come online on $first"
  KIVO_MOVE=$(cluster_elapsed "$moved" "$EPOCHREALTIME")
  echo "move time: $KIVO_MOVE s ($survivor to $first)"
  cluster_settle "$survivor" || kivo_fatal "the cluster did not settle after the move"
  # The order from the two nodes' logs (one clock): the stop on the old node ended before the
  # start on the new one began.
  stopped=$(kivo_log_time "$CLUSTER_RUN/$survivor/pacemaker.log" "Result of stop operation for $r on $survivor: ok" "$moved")
  started=$(kivo_log_time "$CLUSTER_RUN/$first/pacemaker.log" "Requesting local execution of start operation for $r " "$moved")
  if [ -n "$stopped" ] && [ -n "$started" ] && awk -v a="$stopped" -v b="$started" 'BEGIN { exit !(a <= b) }'; then
    pm_pass "offline on $survivor first: stop ended $(cluster_elapsed "$stopped" "$started") s before the start on $first began"
  else
    kivo_check_failed "stop on $survivor ended at '${stopped}', start on $first began at '${started}'"
  fi
  [ "$(cluster_locate "$survivor" "$r")" = "$first" ] && [ -z "$(kivo_qm_pids "$survivor")" ] &&
    [ "$(kivo_count "$(kivo_qm_pids "$first")")" -gt 0 ] && pm_pass "$r moved to $first" ||
    kivo_check_failed "after the move: located on '$(cluster_locate "$survivor" "$r")', processes on $first '$(kivo_qm_pids "$first")', on $survivor '$(kivo_qm_pids "$survivor")'"
  cluster_tool "$survivor" 30 crm_resource --clear -r "$r" >/dev/null 2>&1 || kivo_check_failed "crm_resource --clear failed"
  cluster_settle "$survivor" || kivo_fatal "the cluster did not settle after --clear"
  [ "$(cluster_locate "$survivor" "$r")" = "$first" ] && pm_pass "stays on $first once the constraint is cleared" ||
    kivo_check_failed "after --clear $r runs on '$(cluster_locate "$survivor" "$r")'"
}

# The sampler's verdict once the scenario is over: it saw the queue manager on both nodes, and
# never on both at once.
kivo_failover_sampled() {
  local r=$KIVO_RESOURCE samples on1 on2
  kivo_sampler_stop
  samples=$(wc -l < "$CLUSTER_RUN/samples")
  on1=$(kivo_samples_on node1)
  on2=$(kivo_samples_on node2)
  [ "$on1" -gt 0 ] && [ "$on2" -gt 0 ] && pm_pass "sampler: $samples samples, $r seen on node1 in $on1, on node2 in $on2" ||
    kivo_check_failed "sampler: $samples samples, $r seen on node1 in $on1, on node2 in $on2 (it should see both)"
  if [ -s "$CLUSTER_RUN/overlaps" ]; then
    sed 's/^/    | /' "$CLUSTER_RUN/overlaps"
    kivo_check_failed "$r had processes on both nodes at once (above)"
  else
    pm_pass "never on both nodes at once"
  fi
}
