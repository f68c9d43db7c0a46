# The queue manager as a cluster resource, on top of pacemaker-lib.sh (the Pacemaker tests'
# shared helper) and cluster-lib.sh: a simulated MQ installation (on the nodes' shared storage
# when there is one), the MQ account, the resource agent inside the nodes, the primitive, and a
# sampler that watches where the queue manager's processes run. Source those two first.
#
# Environment (ctest gives it; kivo_find_build fills in the build tree's otherwise): KIVOAGENT,
# MQSIM, OCF_AGENT_DIR, KIVO_TEST_ACCOUNT_FILE.

KIVO_QM=${KIVO_QM:-QM1}
KIVO_RESOURCE=${KIVO_RESOURCE:-QM1}
# The queue manager's own processes (amqzxma0.exe -m QM1 and its siblings).
KIVO_QM_PATTERN="-m ${KIVO_QM}( |\$)"
KIVO_HOME=
KIVO_ACCOUNT_CREATED=
KIVO_SAMPLER=
KIVO_SAMPLER_START=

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
  pm_fail "$*"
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

# Brings up two nodes with the test fence device and the shared storage, the MQ account, an
# installation on the storage and the agent, and waits until the cluster has settled; stops the
# test at the first step that fails.
kivo_two_fenced_nodes() {
  cluster_create 2
  cluster_use_fencing
  cluster_use_storage
  kivo_account
  kivo_installation || kivo_fatal "cannot make the installation on the shared storage"
  kivo_agent
  cluster_node_start node1 || kivo_fatal "node1 did not start"
  cluster_node_start node2 || kivo_fatal "node2 did not start"
  cluster_wait 90 "a DC" cluster_has_dc node1 || kivo_fatal "no DC"
  cluster_wait 60 "both nodes online" kivo_all_online node1 || kivo_fatal "the nodes did not join"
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
