#!/usr/bin/env bash
# ocf-tester, the resource-agents' own conformance run, against a simulated queue manager: every
# action in its order (meta-data as nobody, validate-all, probes, start, monitor, stop, repeated
# start and stop, unsupported actions) must give what the OCF standard asks.
set -u
source "$PM_LIB"
pm_require_root
pm_require_tools ocf-tester xmllint unshare
pm_enter_namespace "$@"
pm_read_account
export WINPLAT_TIME_SCALE=10
QM=QM1
pm_make_installation "$QM" || exit 1
HOME_DIR=$PM_HOME
pm_expect_exit "ocf-tester" 0 ocf-tester -n kivo-qm1 -o QueueManager=$QM -o "Home=$HOME_DIR" -o MQVer=7.0 \
  -o MQDomain=. -o "MQUser=$PM_USER" -o "MQPassword=$PM_ENCODED" -o SecondLevelMonitor=1 "$PM_AGENT_LINK"
printf '%s\n' "$PM_OUTPUT" | grep -v '^[0-9T:.-]*Z \[' | sed 's/^/    | /'
[ "$(pm_qm_process_count "$HOME_DIR" "$QM")" = 0 ] && pm_pass "nothing left running" || pm_fail "processes left"
pm_finish
