#!/usr/bin/env bash
# The README's pcs and crmsh lines, run as they stand against offline CIBs: each creates the
# resource without a warning (crmsh warns when an op's timeout is below the meta-data's advice),
# and pcs writes no operation Pacemaker never runs (usage) while taking the advised timeouts.
set -u
source "$PM_LIB"
pm_require_root
pm_require_tools pcs crm cibadmin unshare xmllint
pm_enter_namespace "$@"
readme=$(dirname "$PM_LIB")/../../README.md
# The indented command that follows the line "With TOOL:", its continuation lines joined.
example() {
  awk -v head="With $1:" '$0 == head {on = 1; next} on && /^    / {sub(/^ +/, ""); sub(/\\$/, ""); line = line $0; next}
                          on && line != "" {exit} END {print line}' "$readme"
}
pcs_line=$(example pcs)
crm_line=$(example crmsh)
[ -n "$pcs_line" ] && [ -n "$crm_line" ] || pm_fail "no pcs or crmsh example found in $readme"
cib=$PM_SCRATCH/cib-pcs.xml
cibadmin --empty > "$cib"
cp "$cib" "$PM_SCRATCH/cib-crm.xml"

# pcs -f CIB resource create ...: the README's words after "pcs".
eval "set -- ${pcs_line#pcs }"
pm_expect_exit "pcs resource create (the README's line)" 0 pcs -f "$cib" "$@"
printf '%s\n' "$PM_OUTPUT" | grep -qi 'warning' && pm_fail "pcs warned: $PM_OUTPUT" || pm_pass "pcs gave no warning"
op() { xmllint --xpath "string(//primitive[@id='$1']/operations/op[@name='$2'][1]/@timeout)" "$cib" 2>/dev/null; }
[ "$(op QM1 start)/$(op QM1 stop)/$(op QM1 monitor)" = 120s/180s/60s ] && pm_pass "the example's timeouts in the CIB" ||
  pm_fail "the example's ops: start $(op QM1 start), stop $(op QM1 stop), monitor $(op QM1 monitor)"
# Without ops pcs takes the meta-data's: they must be the README's.
pm_expect_exit "pcs resource create without ops" 0 pcs -f "$cib" resource create QM2 ocf:kivo:WebSphereMQ \
  QueueManager=QM2 Home=/opt/mqm MQVer=7.0 MQDomain=. MQUser=mqm
[ "$(op QM2 start)/$(op QM2 stop)/$(op QM2 monitor)" = 120s/180s/60s ] && pm_pass "advised timeouts 120s/180s/60s" ||
  pm_fail "the advised ops: start $(op QM2 start), stop $(op QM2 stop), monitor $(op QM2 monitor)"
[ "$(xmllint --xpath "count(//op[@name='usage'])" "$cib")" = 0 ] && pm_pass "no op usage" || pm_fail "pcs wrote an op usage"

# crm configure primitive ...: crmsh's own checks, on a CIB where the cluster itself is quiet.
export CIB_file=$PM_SCRATCH/cib-crm.xml
crm configure property stonith-enabled=false >/dev/null 2>&1 || pm_fail "crm configure property failed"
eval "set -- ${crm_line#crm }"
pm_expect_exit "crm configure primitive (the README's line)" 0 crm "$@"
# Lines of Pacemaker's view of the offline cluster name their function in parentheses; every other
# warning or error is crmsh's own about the resource.
own=$(printf '%s\n' "$PM_OUTPUT" | sed 's/\x1b\[[0-9;]*m//g' | grep -E 'WARNING|ERROR' | grep -vE '(WARNING|ERROR): \(')
[ -z "$own" ] && pm_pass "crmsh gave no warning" || pm_fail "crmsh: $own"
[ "$(crm configure show QM1 2>/dev/null | grep -c 'op ')" -ge 4 ] && pm_pass "crmsh made the primitive with its ops" ||
  pm_fail "crmsh did not make the primitive: $(crm configure show 2>&1)"
pm_finish
