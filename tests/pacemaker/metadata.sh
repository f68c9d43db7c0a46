#!/usr/bin/env bash
# The OCF agent's meta-data: OCF 1.1 (valid against the DTD it carries, as ocf-tester checks it,
# and against the OCF 1.1 schema pcs ships), every configurable attribute described, the reloadable
# parameters exactly those that need no restart, Home and QueueManager unique as a pair, value
# lists, reload-agent but no usage, the advised timeouts; produced for an unprivileged caller too.
set -u
source "$PM_LIB"
pm_require_tools xmllint
xml=$(mktemp /tmp/kivo-metadata.XXXXXX.xml)
trap 'rm -f "$xml"' EXIT
chmod 0644 "$xml"
q() { xmllint --xpath "$1" "$xml" 2>/dev/null; }
check() { if [ "$2" = "$3" ]; then pm_pass "$1"; else pm_fail "$1: '$2', wanted '$3'"; fi; }

agent=$OCF_AGENT_DIR/WebSphereMQ
pm_expect_exit "meta-data" 0 "$agent" meta-data
printf '%s\n' "$PM_OUTPUT" > "$xml"
# ocf-tester's own check: xmllint --valid from the resource-agents' data directory.
if (cd /usr/share/resource-agents 2>/dev/null || cd /; xmllint --noout --valid - < "$xml") 2>&1; then
  pm_pass "valid against the DTD it carries"
else
  pm_fail "not valid against the DTD it carries"
fi
rng=/usr/share/pcs/data/ocf-1.1.rng
if [ ! -r "$rng" ]; then
  pm_fail "$rng is missing (pcs; scripts/setup.sh installs it)"
elif xmllint --noout --relaxng "$rng" "$xml" 2>&1; then
  pm_pass "valid against $rng"
else
  pm_fail "not valid against $rng"
fi
check "OCF version" "$(q 'string(/resource-agent/version)')" 1.1

# Every attribute the type file lets a user configure, plus agent and MQPasswordFile.
type_file=$(dirname "$PM_LIB")/../../mq_win_src/webspheremq.type.toml
names=$(awk '/^\[\[attribute\]\]/ {a = 1; n = ""; next} a && /^name =/ {gsub(/"/, "", $3); n = $3}
             a && /^host = true/ {n = ""} a && /^long =/ && n != "" {print n; n = ""}' "$type_file")
[ -n "$names" ] || pm_fail "no attribute read from $type_file"
for name in $names agent MQPasswordFile; do
  long=$(q "string(//parameter[@name='$name']/longdesc)")
  short=$(q "string(//parameter[@name='$name']/shortdesc)")
  if [ -n "$long" ] && [ -n "$short" ]; then pm_pass "parameter $name described"; else pm_fail "parameter $name: no long or short description"; fi
done
for name in State IState; do
  check "host attribute $name not offered" "$(q "count(//parameter[@name='$name'])")" 0
done
check "QueueManager required" "$(q "string(//parameter[@name='QueueManager']/@required)")" 1

# Reloadable: what every action reads afresh and the running queue manager does not depend on.
# The name, the installation, the account and the version stay with the running queue manager.
reloadable=$(q "//parameter[@reloadable='1']/@name" | sed 's/.*name="\([^"]*\)".*/\1/' | sort | tr '\n' ' ')
check "reloadable parameters" "$reloadable" \
  "$(printf '%s\n' CommandServer MQPassword MQPasswordFile MonitorProgram ResLogLevel SecondLevelMonitor agent | sort | tr '\n' ' ')"
# One installation may hold several queue managers, and one name may stand in several installations.
grouped=$(q "//parameter[@unique-group='installation']/@name" | sed 's/.*name="\([^"]*\)".*/\1/' | sort | tr '\n' ' ')
check "unique group of Home and QueueManager" "$grouped" "Home QueueManager "
check "parameters unique alone" "$(q "count(//parameter[@unique='1'])")" 0
check "unique groups" "$(q "count(//parameter[@unique-group])")" 2
for row in "ResLogLevel:INFO TRACE " "MQVer:6.0 7.0 "; do
  name=${row%%:*}
  check "$name is a select" "$(q "string(//parameter[@name='$name']/content/@type)")" select
  check "$name's options" "$(q "//parameter[@name='$name']/content/option/@value" | sed 's/.*value="\([^"]*\)".*/\1/' | tr '\n' ' ')" "${row#*:}"
done

for action in start stop monitor validate-all reload-agent meta-data; do
  [ "$(q "count(//action[@name='$action'][@timeout])")" -ge 1 ] &&
    pm_pass "action $action with a timeout" || pm_fail "action $action missing or without timeout"
done
check "no usage action (pcs would add it to the CIB)" "$(q "count(//action[@name='usage'])")" 0
check "a monitor at depth 10" "$(q "count(//action[@name='monitor'][@depth='10'])")" 1
# The advised timeouts are those of the README's examples (readme_examples.sh runs them).
check "start timeout" "$(q "string(//action[@name='start']/@timeout)")" 120s
check "stop timeout" "$(q "string(//action[@name='stop']/@timeout)")" 180s
check "monitor timeouts" "$(q "//action[@name='monitor']/@timeout" | tr -d ' \n')" 'timeout="60s"timeout="60s"'

# ocf-tester asks for the meta-data as user nobody.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  pm_expect_exit "meta-data as nobody" 0 setpriv --reuid=nobody --regid=nogroup --clear-groups "$agent" meta-data
fi
pm_finish
