#!/usr/bin/env bash
# The OCF agent's meta-data: valid against the installed OCF 1.0 DTD, with the DOCTYPE line that
# ocf-tester's check needs, every configurable attribute of the type (and the adapter's own
# parameters) described, and a timeout on every action; produced for an unprivileged caller too.
set -u
source "$PM_LIB"
pm_require_tools xmllint
dtd=/usr/share/resource-agents/ra-api-1.dtd
[ -r "$dtd" ] || pm_skip "$dtd is missing (resource-agents)"
xml=$(mktemp /tmp/kivo-metadata.XXXXXX.xml)
trap 'rm -f "$xml"' EXIT
chmod 0644 "$xml"

agent=$OCF_AGENT_DIR/WebSphereMQ
pm_expect_exit "meta-data" 0 "$agent" meta-data
printf '%s\n' "$PM_OUTPUT" > "$xml"
if xmllint --noout --dtdvalid "$dtd" "$xml" 2>&1; then
  pm_pass "valid against $dtd"
else
  pm_fail "not valid against $dtd"
fi
grep -q '^<!DOCTYPE resource-agent SYSTEM "ra-api-1.dtd">$' "$xml" && pm_pass "DOCTYPE line" ||
  pm_fail "no DOCTYPE line"

# Every attribute the type file lets a user configure, plus agent and MQPasswordFile.
type_file=$(dirname "$PM_LIB")/../../mq_win_src/webspheremq.type.toml
names=$(awk '/^\[\[attribute\]\]/ {a = 1; n = ""; next} a && /^name =/ {gsub(/"/, "", $3); n = $3}
             a && /^host = true/ {n = ""} a && /^long =/ && n != "" {print n; n = ""}' "$type_file")
[ -n "$names" ] || pm_fail "no attribute read from $type_file"
for name in $names agent MQPasswordFile; do
  long=$(xmllint --xpath "string(//parameter[@name='$name']/longdesc)" "$xml" 2>/dev/null)
  short=$(xmllint --xpath "string(//parameter[@name='$name']/shortdesc)" "$xml" 2>/dev/null)
  if [ -n "$long" ] && [ -n "$short" ]; then pm_pass "parameter $name described"; else pm_fail "parameter $name: no long or short description"; fi
done
for name in State IState; do
  [ "$(xmllint --xpath "count(//parameter[@name='$name'])" "$xml")" = 0 ] && pm_pass "host attribute $name not offered" ||
    pm_fail "host attribute $name offered as a parameter"
done
[ "$(xmllint --xpath "string(//parameter[@name='QueueManager']/@required)" "$xml")" = 1 ] &&
  [ "$(xmllint --xpath "string(//parameter[@name='QueueManager']/@unique)" "$xml")" = 1 ] &&
  pm_pass "QueueManager required and unique" || pm_fail "QueueManager not required and unique"
for action in start stop monitor validate-all meta-data; do
  [ "$(xmllint --xpath "count(//action[@name='$action'][@timeout])" "$xml")" -ge 1 ] &&
    pm_pass "action $action with a timeout" || pm_fail "action $action missing or without timeout"
done
[ "$(xmllint --xpath "count(//action[@name='monitor'][@depth='10'])" "$xml")" = 1 ] &&
  pm_pass "a monitor at depth 10" || pm_fail "no monitor at depth 10"

# ocf-tester asks for the meta-data as user nobody.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  pm_expect_exit "meta-data as nobody" 0 setpriv --reuid=nobody --regid=nogroup --clear-groups "$agent" meta-data
fi
pm_finish
