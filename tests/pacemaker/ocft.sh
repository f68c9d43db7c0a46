#!/usr/bin/env bash
# ocft, the resource-agents' test tool, runs the agent's own case file (ocft/WebSphereMQ) against
# a simulated queue manager: start, stop, monitor, validate-all, meta-data, reload-agent, a stop of
# a stopped resource, bad parameters and a missing installation, each with the OCF code it wants.
set -u
source "$PM_LIB"
pm_require_root
pm_require_tools ocft unshare
pm_enter_namespace "$@"
pm_read_account
export WINPLAT_TIME_SCALE=10
# ocft writes its generated cases and logs under /var/lib/resource-agents: a private tmpfs there.
mkdir -p /var/lib/resource-agents
mount -t tmpfs -o mode=0755 kivo-ocft /var/lib/resource-agents || { echo "cannot mount a tmpfs"; exit 1; }
pm_on_exit "umount -l /var/lib/resource-agents"
export OCFT_QM=QM1 OCFT_USER=$PM_USER OCFT_ENCODED=$PM_ENCODED
pm_make_installation "$OCFT_QM" || exit 1
export OCFT_HOME=$PM_HOME

pm_expect_exit "ocft make" 0 ocft make -d "$(dirname "$0")/ocft" WebSphereMQ
cases=$(ls /var/lib/resource-agents/ocft/cases/[0-9]*_WebSphereMQ.sh 2>/dev/null | wc -l)
[ "$cases" -ge 15 ] && pm_pass "$cases cases made" || pm_fail "ocft made $cases cases"
PM_OUTPUT=$(ocft test WebSphereMQ 2>&1)
rc=$?
PM_OUTPUT=$(printf '%s\n' "$PM_OUTPUT" | sed 's/\x1b\[[0-9;]*m//g')
printf '%s\n' "$PM_OUTPUT" | grep -v '^[0-9T:.-]*Z \[' | sed 's/^/    | /'
# Every AgentRun that names the code it wants reports OK.
checks=$(grep -c '^[[:space:]]*AgentRun .* OCF_' "$(dirname "$0")/ocft/WebSphereMQ")
passed=$(printf '%s\n' "$PM_OUTPUT" | grep -c 'OK\.$')
[ "$rc" -eq 0 ] && pm_pass "ocft test: exit 0" || pm_fail "ocft test: exit $rc"
printf '%s\n' "$PM_OUTPUT" | grep -qE 'ERROR|FAILED' && pm_fail "ocft reported failures" || pm_pass "no failure reported"
[ "$passed" -eq "$checks" ] && pm_pass "every code checked ($passed)" || pm_fail "$passed of $checks codes as wanted"
[ "$(pm_qm_process_count "$OCFT_HOME" "$OCFT_QM")" = 0 ] && pm_pass "nothing left running" || pm_fail "processes left"
pm_finish
