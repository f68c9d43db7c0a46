#!/usr/bin/env bash
# The OCF agent run by crm_resource against a simulated queue manager: one row per case, each with
# the exit code the action must give, the exit reason it must name and the processes left after it.
# Then the every-N-th ping counter across monitor processes, with the agent script run directly.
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

rsc() {
  local op=$1 timeout=$2
  shift 2
  local -a opts
  mapfile -t opts < <(options "$@")
  crm_resource "$op" --class ocf --provider kivo --agent WebSphereMQ -T "$timeout" "${opts[@]}"
}

# Setups: the state of the queue manager before a row's action.
stopped() {
  pm_qm_settings "$HOME_DIR" "$QM"
  runuser -u "$PM_USER" -- "$HOME_DIR/bin/endmqm.exe" -p "$QM" >/dev/null 2>&1
  [ "$(pm_qm_process_count "$HOME_DIR" "$QM")" = 0 ] || echo "setup: $QM still runs"
}
running() {
  stopped
  runuser -u "$PM_USER" -- "$HOME_DIR/bin/strmqm.exe" "$QM" >/dev/null || echo "setup: strmqm failed"
}
partial() {
  stopped
  pm_qm_settings "$HOME_DIR" "$QM" 'skip = ["amqzmur0.exe", "amqzdmaa.exe"]'
  runuser -u "$PM_USER" -- "$HOME_DIR/bin/strmqm.exe" "$QM" >/dev/null || echo "setup: strmqm failed"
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

# name | setup | action | timeout | time scale | exit code | processes after (any, 0, >0) | exit reason (regex) | overrides
ROWS=(
  "probe, stopped|stopped|--force-check|20s|10|7|0||"
  "validate, stopped|stopped|--validate|20s|10|0|0||"
  "stop, stopped|stopped|--force-stop|20s|10|0|0||"
  "start, stopped|stopped|--force-start|60s|10|0|>0||"
  "start, running|running|--force-start|60s|10|0|>0||"
  "probe, running|running|--force-check|20s|10|0|>0||"
  "probe at level 10, running|running|--force-check=10|20s|10|0|>0||"
  "stop, running|running|--force-stop|60s|10|0|0||"
  "probe, partly running|partial|--force-check|20s|10|1|>0|has processes on this node|"
  "stop, partly running|partial|--force-stop|60s|10|0|0||"
  "probe at level 10, ping fails|pingfail|--force-check=10|20s|10|1|>0|has processes on this node|SecondLevelMonitor=0"
  "probe at level 0, ping fails but is not due|pingfail|--force-check|20s|10|0|>0||"
  "stop, endmqm ignored|ignoredstop|--force-stop|60s|10|0|0||"
  "stop, endmqm hangs|hangingstop|--force-stop|60s|10|0|0||"
  "stop, endmqm ignored, in real time within 30 s|ignoredstop|--force-stop|30s|1|0|0||"
  "start, strmqm hangs, in real time within 30 s|hangingstart|--force-start|30s|1|1|0|start command timed out|"
  "probe at level 10, ping hangs, in real time within 20 s|hangingping|--force-check=10|20s|1|1|>0|monitor command timed out|"
  "validate, Home missing|stopped|--validate|20s|10|5|0|/nonexistent|Home=/nonexistent"
  "start, Home missing|stopped|--force-start|60s|10|1|0|HOME directory does not exist|Home=/nonexistent"
  "validate, MQVer invalid|stopped|--validate|20s|10|6|0|MQ Version \\[8.0\\] is invalid|MQVer=8.0"
  "validate, SecondLevelMonitor not an integer|stopped|--validate|20s|10|6|0|SecondLevelMonitor|SecondLevelMonitor=often"
  "validate, QueueManager missing|stopped|--validate|20s|10|2|0|QueueManager is required|QueueManager="
  "start, wrong password|stopped|--force-start|60s|10|1|0|start command|MQPassword=$WRONG"
  "validate, password file readable by others|stopped|--validate|20s|10|6|0|owned by root|MQPassword= MQPasswordFile=$OPEN_FILE"
  "validate, password file owned by another account|stopped|--validate|20s|10|6|0|owned by root|MQPassword= MQPasswordFile=$USER_FILE"
  "validate, password file through a symbolic link|stopped|--validate|20s|10|6|0|cannot be opened|MQPassword= MQPasswordFile=$LINK_FILE"
  "validate, password and password file both given|stopped|--validate|20s|10|6|0|not both|MQPasswordFile=$SAFE_FILE"
  "validate, agent library writable by others|stopped|--validate|20s|10|6|0|owned by root|agent=$PM_SCRATCH/agent/libwebspheremq.so"
  "validate, agent library missing|stopped|--validate|20s|10|5|0|missing|agent=$PM_SCRATCH/none/libwebspheremq.so"
  "start, password from a safe file|stopped|--force-start|60s|10|0|>0||MQPassword= MQPasswordFile=$SAFE_FILE"
)

for row in "${ROWS[@]}"; do
  [ -z "${PM_ONLY:-}" ] || [[ $row == *"$PM_ONLY"* ]] || continue
  IFS='|' read -r name setup action timeout scale want after reason overrides <<< "$row"
  problem=$($setup)
  [ -z "$problem" ] || { pm_fail "$name: $problem"; continue; }
  # shellcheck disable=SC2086
  WINPLAT_TIME_SCALE=$scale pm_expect_exit "$name" "$want" rsc "$action" "$timeout" $overrides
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

# The counter of SecondLevelMonitor=2 survives between monitor processes: with a failing ping the
# recurring monitors answer 7 (pinged), 0 (not due), 7 (due again); a level-10 monitor in between
# pings without moving the counter. Without the kept counter every monitor would ping.
pingfail
export OCF_ROOT=/usr/lib/ocf OCF_RESOURCE_INSTANCE=counted OCF_RESKEY_CRM_meta_interval=60000 \
  OCF_RESKEY_CRM_meta_timeout=20000 OCF_RESKEY_QueueManager=$QM OCF_RESKEY_Home=$HOME_DIR OCF_RESKEY_MQVer=7.0 \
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
