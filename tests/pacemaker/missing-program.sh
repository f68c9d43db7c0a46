#!/usr/bin/env bash
# The OCF agent on a node where kivoagent is not installed (or not executable): the installed
# script, with its program path naming nothing, answers every action as OCF agents do for
# software that is not installed, through crm_resource as Pacemaker runs it and directly.
set -u
source "$PM_LIB"
pm_require_root
pm_require_tools crm_resource unshare
pm_enter_namespace "$@"

# The build's script with its program replaced, at the agent's place in this namespace only.
agent_with_program() {
  sed "s#^program=.*#program=\"$1\"#" "$OCF_AGENT_DIR/WebSphereMQ" > "$PM_AGENT_LINK"
  chmod 0755 "$PM_AGENT_LINK"
  grep -q "^program=\"$1\"\$" "$PM_AGENT_LINK" || pm_fail "the script names no program line to replace"
}

mkdir -p "$PM_SCRATCH/bare"
printf '#!/bin/sh\nexit 0\n' > "$PM_SCRATCH/bare/kivoagent"
chmod 0644 "$PM_SCRATCH/bare/kivoagent"
# name | program path
PROGRAMS=(
  "missing|$PM_SCRATCH/bare/absent/kivoagent"
  "not executable|$PM_SCRATCH/bare/kivoagent"
  "a directory|$PM_SCRATCH/bare"
)

# name | how it runs (crm_resource option, or "direct ACTION" with the parameters in the environment)
#   | exit code | exit reason (empty: none wanted)
ROWS=(
  "probe|--force-check|7|reason"
  "monitor at level 10|--force-check=10|7|reason"
  "recurring monitor|direct monitor|7|reason"
  "stop|--force-stop|0|"
  "start|--force-start|5|reason"
  "validate-all|--validate|5|reason"
  "meta-data|direct meta-data|5|reason"
  "notify|direct notify|3|"
  "promote|direct promote|3|"
  "migrate_to|direct migrate_to|3|"
  "reload|direct reload|3|"
  "no action|direct|2|"
)

for program in "${PROGRAMS[@]}"; do
  IFS='|' read -r kind path <<< "$program"
  agent_with_program "$path"
  for row in "${ROWS[@]}"; do
    IFS='|' read -r name how want reason <<< "$row"
    label="kivoagent $kind, $name"
    case $how in
      direct*)
        # shellcheck disable=SC2086
        pm_expect_exit "$label" "$want" env OCF_ROOT=/usr/lib/ocf OCF_RESOURCE_INSTANCE=mq1 \
          OCF_RESKEY_CRM_meta_interval=30000 OCF_RESKEY_CRM_meta_timeout=20000 OCF_RESKEY_QueueManager=QM1 \
          "$PM_AGENT_LINK" ${how#direct} ;;
      *)
        pm_expect_exit "$label" "$want" crm_resource "$how" --class ocf --provider kivo --agent WebSphereMQ \
          -T 20s --option QueueManager=QM1 --option Home=/opt/mqm --option MQVer=7.0 --option MQDomain=. \
          --option MQUser=mqm ;;
    esac
    if [ -n "$reason" ]; then
      grep -q "^ocf-exit-reason:$path is missing or not executable" <<< "$PM_OUTPUT" ||
        { pm_fail "$label: no exit reason naming $path"; sed 's/^/    | /' <<< "$PM_OUTPUT"; }
    elif grep -q '^ocf-exit-reason:' <<< "$PM_OUTPUT"; then
      pm_fail "$label: an exit reason where none belongs"
    fi
  done
done
pm_finish
