#!/usr/bin/env bash
# The OCF agent run by crm_resource against a simulated queue manager: one row per case, each with
# the exit code the action must give, the exit reason it must name and the processes left after it;
# the README's table of exit codes checked against those cases. Then a start refused because
# another node runs the queue manager, and the every-N-th ping counter across monitor processes,
# with the agent script run directly.
set -u
source "$PM_LIB"
pm_require_root
pm_require_tools crm_resource unshare runuser
pm_enter_namespace "$@"
pm_read_account
# The agent's and mqsim's waits run ten times faster in most rows (Pacemaker's timeouts stay
# real); the rows "in real time" show that the budgets keep an action inside its timeout when an
# MQ command hangs or does nothing (crm_resource would report a timeout otherwise).
export WINPLAT_TIME_SCALE=10
QM=QM1
pm_make_installation "$QM" || exit 1
HOME_DIR=$PM_HOME

# The resource's parameters, with NAME=VALUE overrides (an empty VALUE drops the parameter).
options() {
  local -A given=([QueueManager]=$QM [Home]=$HOME_DIR [MQVer]=7.0 [MQDomain]=. [MQUser]=$PM_USER
                  [MQPassword]=$PM_ENCODED)
  local pair name
  for pair in "$@"; do given[${pair%%=*}]=${pair#*=}; done
  for name in "${!given[@]}"; do
    [ -n "${given[$name]}" ] && printf '%s\n' --option "$name=${given[$name]}"
  done
}

# An action through crm_resource; "direct ACTION" runs the agent script itself (for what
# crm_resource cannot ask), with the parameters in the environment as Pacemaker gives them.
rsc() {
  local op=$1 timeout=$2
  shift 2
  local -a opts
  mapfile -t opts < <(options "$@")
  if [[ $op == direct* ]]; then
    local -a vars=(OCF_ROOT=/usr/lib/ocf OCF_RESOURCE_INSTANCE=test "OCF_RESKEY_CRM_meta_timeout=${timeout%s}000")
    local pair
    for pair in "${opts[@]}"; do [ "$pair" = --option ] || vars+=("OCF_RESKEY_$pair"); done
    # shellcheck disable=SC2086
    env "${vars[@]}" "$PM_AGENT_LINK" ${op#direct}
    return
  fi
  crm_resource "$op" --class ocf --provider kivo --agent WebSphereMQ -T "$timeout" "${opts[@]}"
}

# Setups: the state of the queue manager before a row's action.
stopped() {
  pm_qm_settings "$HOME_DIR" "$QM"
  pm_qm_end "$HOME_DIR" "$QM" "$PM_USER" || echo "setup: $QM still runs"
}
# A running queue manager is one whose channel initiator and command server, which it starts a
# little after strmqm returns, have come up too.
running() {
  stopped
  runuser -u "$PM_USER" -- "$HOME_DIR/bin/strmqm.exe" "$QM" >/dev/null || echo "setup: strmqm failed"
  pm_qm_settled "$HOME_DIR" "$QM" || echo "setup: $QM did not finish its start"
}
partial() {
  stopped
  pm_qm_settings "$HOME_DIR" "$QM" 'skip = ["amqzmur0.exe", "amqzdmaa.exe"]'
  runuser -u "$PM_USER" -- "$HOME_DIR/bin/strmqm.exe" "$QM" >/dev/null || echo "setup: strmqm failed"
  pm_qm_settled "$HOME_DIR" "$QM" || echo "setup: $QM did not finish its start"
  pm_qm_settings "$HOME_DIR" "$QM"
}
pingfail() { running; pm_qm_settings "$HOME_DIR" "$QM" 'ping = "fail"'; }
ignoredstop() { running; pm_qm_settings "$HOME_DIR" "$QM" 'ignore_stop = true'; }
hangingstart() { stopped; pm_qm_settings "$HOME_DIR" "$QM" 'start_delay_ms = 3600000'; }
hangingping() { running; pm_qm_settings "$HOME_DIR" "$QM" 'ping = "hang"'; }
hangingstop() { running; pm_qm_settings "$HOME_DIR" "$QM" 'stop_delay_ms = 3600000'; }

WRONG=$(printf 'Wr0ng-%s\n' "$$" | "$KIVOAGENT" encode-password)
SAFE_FILE=$PM_SCRATCH/password.safe
OPEN_FILE=$PM_SCRATCH/password.open
printf '%s\n' "$PM_ENCODED" > "$SAFE_FILE"; chmod 0600 "$SAFE_FILE"
printf '%s\n' "$PM_ENCODED" > "$OPEN_FILE"; chmod 0644 "$OPEN_FILE"
USER_FILE=$PM_SCRATCH/password.user
printf '%s\n' "$PM_ENCODED" > "$USER_FILE"; chmod 0600 "$USER_FILE"; chown "$PM_USER:" "$USER_FILE"
LINK_FILE=$PM_SCRATCH/password.link
ln -s "$SAFE_FILE" "$LINK_FILE"
# An agent library (with its type file) that others may change, and one that is not there.
AGENT_BUILT=$(dirname "$KIVOAGENT")/libwebspheremq.so
[ -f "$AGENT_BUILT" ] || AGENT_BUILT=$(dirname "$KIVOAGENT")/../../mq_win_src/libwebspheremq.so
mkdir -p "$PM_SCRATCH/agent"
cp "$AGENT_BUILT" "$(dirname "$AGENT_BUILT")/webspheremq.type.toml" "$PM_SCRATCH/agent/"
chmod 0666 "$PM_SCRATCH/agent/libwebspheremq.so"
# A Home without the MQ programs, and an account no node has.
mkdir -p "$PM_SCRATCH/bare-home"
NO_ACCOUNT=kivonone$$
! getent passwd "$NO_ACCOUNT" >/dev/null || { echo "account $NO_ACCOUNT exists"; exit 1; }

# The ping-fails probe retries its ping every 5 s while another cycle as long as the last one still
# fits: on the real clock the last ping may be left little more than the one before it took, and a
# logon slowed by a busy machine would turn the ping's failure into a run that could not log on.
# It runs on the stepping clock at the real scale ("step"), where logons and pings cost no platform
# time: its four pings begin at 1, 6, 11 and 16 s of the 26 s the agent is lent, the last is given
# 5 s (in real time too), and the three waits take 15 s of the 23 s that crm_resource allows.
# name | setup | action | timeout | time scale (or step) | exit code | processes after (any, 0, >0) | exit reason (regex)
#   | overrides | the row of the README's table of exit codes that it shows (without backquotes)
ROWS=(
  "probe, stopped|stopped|--force-check|20s|10|7|0|||monitor: not running"
  "validate, stopped|stopped|--validate|20s|10|0|0|||validate-all: the configuration can work on this node"
  "stop, stopped|stopped|--force-stop|20s|10|0|0|||stop: nothing of the queue manager runs here, stopped or never running"
  "start, stopped|stopped|--force-start|60s|10|0|>0|||start: the queue manager runs, started or already running"
  "start, running|running|--force-start|60s|10|0|>0||"
  "probe, running|running|--force-check|20s|10|0|>0|||monitor: running"
  "probe at level 10, running|running|--force-check=10|20s|10|0|>0||"
  "stop, running|running|--force-stop|60s|10|0|0||"
  "probe, partly running|partial|--force-check|20s|10|1|>0|has processes on this node||probe: some of its processes run on this node, the queue manager does not"
  "stop, partly running|partial|--force-stop|60s|10|0|0||"
  "probe at level 10, ping fails|pingfail|--force-check=10|23s|step|1|>0|has processes on this node|SecondLevelMonitor=0"
  "probe at level 0, ping fails but is not due|pingfail|--force-check|20s|10|0|>0||"
  "stop, endmqm ignored|ignoredstop|--force-stop|60s|10|0|0||"
  "stop, endmqm hangs|hangingstop|--force-stop|60s|10|0|0||"
  "stop, endmqm ignored, in real time within 30 s|ignoredstop|--force-stop|30s|1|0|0||"
  "start, strmqm hangs, in real time within 30 s|hangingstart|--force-start|30s|1|1|0|start command timed out||start: the queue manager did not come up (the reason leads with the start command's output)"
  "probe at level 10, ping hangs, in real time within 20 s|hangingping|--force-check=10|20s|1|1|>0|monitor command timed out||monitor: the state cannot be determined"
  "validate, Home missing|stopped|--validate|20s|10|5|0|/nonexistent|Home=/nonexistent"
  "start, Home missing|stopped|--force-start|60s|10|5|0|Home /nonexistent is not a directory|Home=/nonexistent"
  "validate, Home without MQ programs|stopped|--validate|20s|10|5|0|does not hold the MQ program|Home=$PM_SCRATCH/bare-home|start, validate-all: Home lacks the MQ programs"
  "start, Home without MQ programs|stopped|--force-start|60s|10|5|0|does not hold the MQ program|Home=$PM_SCRATCH/bare-home|start, validate-all: Home lacks the MQ programs"
  "validate, MQUser no account here|stopped|--validate|20s|10|5|0|MQUser $NO_ACCOUNT is not an account of this node|MQUser=$NO_ACCOUNT|start, validate-all: MQUser is no account of this node"
  "start, MQUser no account here|stopped|--force-start|60s|10|5|0|MQUser $NO_ACCOUNT is not an account of this node|MQUser=$NO_ACCOUNT|start, validate-all: MQUser is no account of this node"
  "validate, MQVer invalid|stopped|--validate|20s|10|6|0|MQ Version \\[8.0\\] is invalid|MQVer=8.0|start, monitor, validate-all: a value the agent refuses (MQVer, QueueManager), named in the reason"
  "start, MQVer invalid|stopped|--force-start|60s|10|6|0|MQ Version \\[8.0\\] is invalid|MQVer=8.0|start, monitor, validate-all: a value the agent refuses (MQVer, QueueManager), named in the reason"
  "probe, MQVer invalid|running|--force-check|20s|10|6|>0|MQ Version \\[8.0\\] is invalid|MQVer=8.0|start, monitor, validate-all: a value the agent refuses (MQVer, QueueManager), named in the reason"
  "validate, QueueManager with a character MQ refuses|stopped|--validate|20s|10|6|0|QueueManager name \\[QM-1\\] is invalid|QueueManager=QM-1"
  "start, QueueManager with a character MQ refuses|stopped|--force-start|60s|10|6|0|QueueManager name \\[QM-1\\] is invalid|QueueManager=QM-1"
  "probe, QueueManager with a character MQ refuses|stopped|--force-check|20s|10|6|0|QueueManager name \\[QM-1\\] is invalid|QueueManager=QM-1"
  "validate, SecondLevelMonitor not an integer|stopped|--validate|20s|10|6|0|SecondLevelMonitor|SecondLevelMonitor=often"
  "validate, QueueManager missing|stopped|--validate|20s|10|6|0|QueueManager is required|QueueManager=|start, monitor, validate-all: a required parameter missing or empty"
  "start, MQUser missing|stopped|--force-start|60s|10|6|0|MQUser is required|MQUser=|start, monitor, validate-all: a required parameter missing or empty"
  "probe, MQVer missing|stopped|--force-check|20s|10|6|0|MQVer is required|MQVer=|start, monitor, validate-all: a required parameter missing or empty"
  "validate, ResLogLevel neither INFO nor TRACE: treated as INFO|stopped|--validate|20s|10|0|0||ResLogLevel=info"
  "start, ResLogLevel neither INFO nor TRACE: treated as INFO|stopped|--force-start|60s|10|0|>0||ResLogLevel=DEBUG"
  "start, wrong password|stopped|--force-start|60s|10|1|0|start command|MQPassword=$WRONG"
  "validate, password file readable by others|stopped|--validate|20s|10|6|0|owned by root|MQPassword= MQPasswordFile=$OPEN_FILE|start, monitor, validate-all: an unsafe MQPasswordFile"
  "validate, password file owned by another account|stopped|--validate|20s|10|6|0|owned by root|MQPassword= MQPasswordFile=$USER_FILE"
  "validate, password file through a symbolic link|stopped|--validate|20s|10|6|0|cannot be opened|MQPassword= MQPasswordFile=$LINK_FILE"
  "validate, password and password file both given|stopped|--validate|20s|10|6|0|not both|MQPasswordFile=$SAFE_FILE"
  "validate, agent library writable by others|stopped|--validate|20s|10|6|0|owned by root|agent=$PM_SCRATCH/agent/libwebspheremq.so|every action: an agent library that others may change"
  "stop, agent library writable by others|stopped|--force-stop|20s|10|6|0|owned by root|agent=$PM_SCRATCH/agent/libwebspheremq.so|every action: an agent library that others may change"
  "validate, agent library missing|stopped|--validate|20s|10|5|0|missing|agent=$PM_SCRATCH/none/libwebspheremq.so|every action but stop: the agent library is missing"
  "probe, agent library missing|stopped|--force-check|20s|10|5|0|missing|agent=$PM_SCRATCH/none/libwebspheremq.so|every action but stop: the agent library is missing"
  "stop, agent library missing|stopped|--force-stop|20s|10|0|0||agent=$PM_SCRATCH/none/libwebspheremq.so|stop: the agent library is missing (a warning on standard error)"
  "no action|stopped|direct|20s|10|2|0|||no action given"
  "notify|stopped|direct notify|20s|10|3|0|||an action the agent does not support (notify, promote, migrate_to ...)"
  "start, password from a safe file|stopped|--force-start|60s|10|0|>0||MQPassword= MQPasswordFile=$SAFE_FILE"
)

for row in "${ROWS[@]}"; do
  [ -z "${PM_ONLY:-}" ] || [[ $row == *"$PM_ONLY"* ]] || continue
  IFS='|' read -r name setup action timeout scale want after reason overrides _ <<< "$row"
  problem=$($setup)
  [ -z "$problem" ] || { pm_fail "$name: $problem"; continue; }
  clock=
  [ "$scale" = step ] && { clock=step; scale=1; }
  # shellcheck disable=SC2086
  WINPLAT_CLOCK=$clock WINPLAT_TIME_SCALE=$scale pm_expect_exit "$name" "$want" rsc "$action" "$timeout" $overrides
  count=$(pm_qm_process_count "$HOME_DIR" "$QM")
  case $after in
    0) [ "$count" = 0 ] || pm_fail "$name: $count processes left" ;;
    '>0') [ "$count" -gt 0 ] || pm_fail "$name: no process of $QM runs" ;;
  esac
  if [ -n "$reason" ]; then
    grep '^ocf-exit-reason:' <<< "$PM_OUTPUT" | grep -qE "$reason" ||
      { pm_fail "$name: no exit reason matching /$reason/"; sed 's/^/    | /' <<< "$PM_OUTPUT"; }
  fi
  [ -n "${PM_VERBOSE:-}" ] && sed 's/^/    | /' <<< "$PM_OUTPUT"
done

# Each row of the README's table of exit codes is shown by a row above that gives its code.
readme=$(dirname "$PM_LIB")/../../README.md
table=$(awk '/^### Exit codes/ {t = 1; next} t && /^\| [0-9] \|/ {print} t && /^$/ && n++ > 0 {exit}' "$readme" | tr -d '`')
[ -n "$table" ] || pm_fail "no table of exit codes in $readme"
while IFS='|' read -r _ code when _; do
  code=${code// /}
  when=${when# }
  when=${when% }
  shown=
  for row in "${ROWS[@]}"; do
    IFS='|' read -r _ _ _ _ _ want _ _ _ readme_row <<< "$row"
    [ "$readme_row" = "$when" ] && [ "$want" = "$code" ] && shown=1
  done
  [ -n "$shown" ] && pm_pass "README exit code $code, $when: shown" ||
    pm_fail "README exit code $code, $when: no row above shows it"
done <<< "$table"

# A start while another node runs the queue manager, with mqsim's cross-node lock (the 7.0.1
# multi-instance behaviour; 6.0 and 7.0 have none and would start it twice): strmqm refuses, and
# the exit reason carries its own words. The other node is a pid namespace of its own (mqsim tells
# nodes apart by it), and so is the start, so that neither sees the other's processes, as on two
# machines.
stopped
pm_qm_settings "$HOME_DIR" "$QM" "cross_node_lock = true"
unshare --pid --fork --mount-proc --kill-child -- sh -c \
  'runuser -u "$1" -- "$2/bin/strmqm.exe" "$3" >/dev/null 2>&1; exec sleep 600' sh "$PM_USER" "$HOME_DIR" "$QM" \
  >/dev/null 2>&1 &
other_node=$!
for _ in $(seq 100); do
  "$HOME_DIR/bin/dspmq.exe" -m "$QM" 2>/dev/null | grep -q 'running elsewhere' && break
  sleep 0.1
done
if "$HOME_DIR/bin/dspmq.exe" -m "$QM" 2>/dev/null | grep -q 'running elsewhere'; then
  pm_expect_exit "start while another node runs it" 1 unshare --pid --fork --mount-proc --kill-child -- \
    bash -c "$(declare -f options rsc); $(declare -p QM HOME_DIR PM_USER PM_ENCODED PM_AGENT_LINK); rsc --force-start 60s"
  grep '^ocf-exit-reason:' <<< "$PM_OUTPUT" | grep -q "running elsewhere, on node" &&
    pm_pass "the start's exit reason carries strmqm's words: $(grep -m1 '^ocf-exit-reason:' <<< "$PM_OUTPUT")" ||
    { pm_fail "start while another node runs it: no exit reason with strmqm's words"; sed 's/^/    | /' <<< "$PM_OUTPUT"; }
else
  pm_fail "the other node did not start $QM"
fi
# unshare ignores SIGTERM while it waits: SIGKILL it, and --kill-child ends the node's init and
# with it everything of that node, as a power cut would.
kill -KILL "$other_node"
wait "$other_node" 2>/dev/null

# The counter of SecondLevelMonitor=2 survives between monitor processes: with a failing ping the
# recurring monitors answer 7 (pinged), 0 (not due), 7 (due again); a level-10 monitor in between
# pings without moving the counter. Without the kept counter every monitor would ping.
# A monitor whose ping fails pings again after 5 s while another cycle as long as the last one
# still fits, so the last ping may be left little more than the one before it took, and a logon
# slowed by a busy machine then runs out (the state undetermined: 1 instead of 7). These
# monitors run on the stepping clock at the real scale, where the logon and the ping cost no
# platform time: the 7 s timeout lends the agent 11 s, the process check is charged 1 s, the one
# ping is given 5 s (in real time too) and no second cycle fits, however busy the machine is.
pingfail
export OCF_ROOT=/usr/lib/ocf OCF_RESOURCE_INSTANCE=counted OCF_RESKEY_CRM_meta_interval=60000 \
  WINPLAT_CLOCK=step WINPLAT_TIME_SCALE=1 \
  OCF_RESKEY_CRM_meta_timeout=7000 OCF_RESKEY_QueueManager=$QM OCF_RESKEY_Home=$HOME_DIR OCF_RESKEY_MQVer=7.0 \
  OCF_RESKEY_MQDomain=. OCF_RESKEY_MQUser=$PM_USER OCF_RESKEY_MQPassword=$PM_ENCODED OCF_RESKEY_SecondLevelMonitor=2
got=""
for level in 0 0 10 0 0; do
  OCF_CHECK_LEVEL=$level "$PM_AGENT_LINK" monitor >/dev/null 2>&1
  got="$got $?"
done
[ "$got" = " 7 0 7 7 0" ] && pm_pass "counter kept across monitors:$got" ||
  pm_fail "monitors with SecondLevelMonitor=2 gave$got, wanted 7 0 7 7 0"
ls "$HA_RSCTMP"/kivo-WebSphereMQ-counted.monitor-count >/dev/null 2>&1 && pm_pass "counter under HA_RSCTMP" ||
  pm_fail "no counter file under $HA_RSCTMP"
stopped
pm_finish
