# Shared helpers of the Pacemaker tests (sourced, bash): skipping, a private mount namespace in
# which the build's OCF agent appears under /usr/lib/ocf/resource.d/kivo, a simulated MQ
# installation owned by the test account, and checks that report what went wrong.
#
# Environment given by ctest: KIVOAGENT (the built program), MQSIM (the built mqsim),
# OCF_AGENT_DIR (the build's resource.d/kivo directory holding WebSphereMQ),
# KIVO_TEST_ACCOUNT_FILE ("user password" of the test account; absent when not root).

source "$(dirname "${BASH_SOURCE[0]}")/proc-lib.sh"

# ctest treats this exit code as "skipped" (SKIP_RETURN_CODE).
PM_SKIP=77
PM_FAILURES=0
PM_AGENT_LINK=/usr/lib/ocf/resource.d/kivo/WebSphereMQ

pm_skip() {
  echo "SKIPPED: $*"
  exit "$PM_SKIP"
}

pm_fail() {
  echo "FAIL: $*"
  PM_FAILURES=$((PM_FAILURES + 1))
}

pm_pass() {
  echo "ok: $*"
}

# Ends the test: 0 when no check failed. A double start of a queue manager in any of the test's
# installations that are still there is a failure too.
pm_finish() {
  pm_check_double_starts
  if [ "$PM_FAILURES" -ne 0 ]; then
    echo "$PM_FAILURES check(s) failed"
    exit 1
  fi
  echo "all checks passed"
  exit 0
}

pm_require_root() {
  [ "$(id -u)" -eq 0 ] || pm_skip "needs root (private mount namespaces, another account, Pacemaker's tools)"
}

pm_require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || pm_skip "$tool is not installed (scripts/setup.sh installs it)"
  done
}

# The test account's name and clear password, from the fixture's file.
pm_read_account() {
  [ -n "${KIVO_TEST_ACCOUNT_FILE:-}" ] && [ -s "$KIVO_TEST_ACCOUNT_FILE" ] ||
    pm_skip "no test account (the test_account_setup fixture did not make one)"
  read -r PM_USER PM_PASSWORD < "$KIVO_TEST_ACCOUNT_FILE"
  PM_ENCODED=$(printf '%s\n' "$PM_PASSWORD" | "$KIVOAGENT" encode-password) ||
    { echo "cannot encode the test account's password"; exit 1; }
}

# Runs the calling script again inside its own mount and pid namespaces (private propagation, so
# that nothing mounted there is seen outside; the script is the namespace's init, so it reaps the
# queue manager's orphaned daemons as a node's init does, and everything left dies with it when
# it ends), with the build's agent made visible at
# /usr/lib/ocf/resource.d/kivo/WebSphereMQ. The machine's /usr/lib/ocf is never written: an
# overlay whose upper layer lives on a private tmpfs covers resource.d. Call it first thing,
# with the script's arguments.
pm_enter_namespace() {
  if [ -z "${PM_IN_NAMESPACE:-}" ]; then
    command -v unshare >/dev/null 2>&1 || pm_skip "unshare is not installed"
    PM_IN_NAMESPACE=1 exec unshare --mount --propagation private --pid --fork --mount-proc --kill-child \
      -- bash "$0" "$@"
  fi
  PM_SCRATCH=$(mktemp -d /tmp/kivo-pm.XXXXXX)
  mount -t tmpfs -o mode=0755 kivo-pm "$PM_SCRATCH" || { echo "cannot mount a tmpfs"; exit 1; }
  mkdir -p "$PM_SCRATCH/upper/kivo" "$PM_SCRATCH/work"
  cp "$OCF_AGENT_DIR/WebSphereMQ" "$PM_SCRATCH/upper/kivo/WebSphereMQ"
  chmod 0755 "$PM_SCRATCH/upper/kivo" "$PM_SCRATCH/upper/kivo/WebSphereMQ"
  if ! mount -t overlay kivo-ocf \
      -o "lowerdir=/usr/lib/ocf/resource.d,upperdir=$PM_SCRATCH/upper,workdir=$PM_SCRATCH/work" \
      /usr/lib/ocf/resource.d 2>/dev/null; then
    # Without overlayfs: a bind mount over an existing kivo directory serves as well.
    [ -d /usr/lib/ocf/resource.d/kivo ] || pm_skip "cannot overlay /usr/lib/ocf/resource.d here"
    mount --bind "$PM_SCRATCH/upper/kivo" /usr/lib/ocf/resource.d/kivo ||
      { echo "cannot mount the agent over /usr/lib/ocf/resource.d/kivo"; exit 1; }
  fi
  # A private HA_RSCTMP, so that counters of other runs are never seen.
  export HA_RSCTMP="$PM_SCRATCH/rsctmp"
  mkdir -p "$HA_RSCTMP"
  trap pm_cleanup EXIT
}

# Installations made by pm_make_installation, stopped and removed at exit.
PM_INSTALLATIONS=()
# Extra commands run at exit, last added first (e.g. a cluster's tear-down).
PM_CLEANUPS=()

pm_on_exit() {
  PM_CLEANUPS+=("$*")
}

pm_cleanup() {
  local i dir qm
  for ((i = ${#PM_CLEANUPS[@]} - 1; i >= 0; i--)); do
    eval "${PM_CLEANUPS[i]}" || true
  done
  for dir in "${PM_INSTALLATIONS[@]}"; do
    for qm in "$dir"/qmgrs/*/; do
      [ -d "$qm" ] || continue
      qm=$(basename "$qm")
      rm -f "$dir/qmgrs/$qm/mqsim.toml"
      pm_qm_end "$dir" "$qm" || true
    done
  done
  [ -n "${PM_SCRATCH:-}" ] && { umount -l /usr/lib/ocf/resource.d 2>/dev/null; umount -l "$PM_SCRATCH"; rmdir "$PM_SCRATCH"; } 2>/dev/null
  for dir in "${PM_INSTALLATIONS[@]}"; do
    rm -rf "$(dirname "$dir")"
  done
  return 0
}

# Makes a fresh simulated installation with queue manager QM, owned by the test account, and
# sets PM_HOME to its Home directory. The directory lies under /tmp unless PM_BASE names another
# place (shared storage in the cluster tests). Call it in the script's own shell, never inside
# $(...): a subshell's addition to PM_INSTALLATIONS is lost and the directory would be left.
pm_make_installation() {
  local qm=$1 base home
  base=$(mktemp -d "${PM_BASE:-/tmp}/kivo-mq.XXXXXX") || return 1
  home=$base/mqm
  PM_INSTALLATIONS+=("$home")
  chmod 0755 "$base"
  "$MQSIM" install "$home" >/dev/null || { echo "mqsim install failed"; return 1; }
  "$home/bin/crtmqm.exe" "$qm" >/dev/null || { echo "crtmqm $qm failed"; return 1; }
  chown -R "$PM_USER:" "$home"
  PM_HOME=$home
}

# The double-start records of the installations made by pm_make_installation: mqsim appends a
# [[double_start]] table to QMDIR/double-starts.toml each time strmqm starts a queue manager on one
# node while another node runs it (which nodes, their processes, when). Prints every record, each
# line led by its file's path; true when there is one.
pm_double_starts() {
  local dir file found=1
  for dir in "${PM_INSTALLATIONS[@]}"; do
    for file in "$dir"/qmgrs/*/double-starts.toml; do
      [ -f "$file" ] || continue
      sed "s|^|$file: |" "$file"
      found=0
    done
  done
  return "$found"
}

# A failed check (pm_fail, with the records) when a queue manager was started on two nodes at
# once; every Pacemaker test and the cluster demo run it at their end (pm_finish, the cluster's
# tear-down), so a cluster that double-starts can never pass.
pm_check_double_starts() {
  local records
  records=$(pm_double_starts) || return 0
  pm_fail "a queue manager was started on a second node while another ran it (mqsim's double-start record):"
  printf '%s\n' "$records" | sed 's/^/    | /'
  return 1
}

# Writes the fault settings of a queue manager (TOML lines); no text removes them.
pm_qm_settings() {
  local home=$1 qm=$2 text=${3:-}
  if [ -z "$text" ]; then
    rm -f "$home/qmgrs/$qm/mqsim.toml"
  else
    printf '%s\n' "$text" > "$home/qmgrs/$qm/mqsim.toml"
    chown "$PM_USER:" "$home/qmgrs/$qm/mqsim.toml"
  fi
}

# How many of the queue manager's processes live (from mqsim's own records, "pid start": a
# record whose pid now belongs to another process does not count).
pm_qm_process_count() {
  local home=$1 qm=$2 record pid start count=0
  for record in "$home/qmgrs/$qm/procs/"*.pid; do
    [ -f "$record" ] || continue
    read -r pid start _ < "$record" || continue
    proc_is "$pid" "$start" && count=$((count + 1))
  done
  echo "$count"
}

# Ends every process of the queue manager: endmqm -p first (as USER when given), then, for what
# a loaded machine kept from ending within endmqm's own wait or what a dead controller left (which
# endmqm leaves alone), a kill of each recorded process that is still that process; waits (60 s at
# most, a margin no real step uses up) until none lives. False when one still does.
pm_qm_end() {
  local home=$1 qm=$2 user=${3:-} record pid start _
  if [ -n "$user" ]; then
    runuser -u "$user" -- "$home/bin/endmqm.exe" -p "$qm" >/dev/null 2>&1
  else
    "$home/bin/endmqm.exe" -p "$qm" >/dev/null 2>&1
  fi
  for _ in $(seq 600); do
    [ "$(pm_qm_process_count "$home" "$qm")" = 0 ] && return 0
    for record in "$home/qmgrs/$qm/procs/"*.pid; do
      [ -f "$record" ] || continue
      read -r pid start _ < "$record" || continue
      proc_kill KILL "$pid" "$start" 2>/dev/null
    done
    sleep 0.1
  done
  return 1
}

# Waits (20 s at most) until the queue manager's execution controller has started what it starts
# after strmqm returns (dspmq -x lists those as pending); false when it still has not.
pm_qm_settled() {
  local home=$1 qm=$2 _
  for _ in $(seq 200); do
    "$home/bin/dspmq.exe" -m "$qm" -x 2>/dev/null | grep -q '  pending$' || return 0
    sleep 0.1
  done
  return 1
}

# The OCF parameters of a resource over the installation, as crm_resource --option arguments.
pm_options() {
  local home=$1 qm=$2
  printf '%s\n' --option "QueueManager=$qm" --option "Home=$home" --option "MQVer=7.0" \
    --option "MQDomain=." --option "MQUser=$PM_USER" --option "MQPassword=$PM_ENCODED"
}

# Checks a command's exit code: pm_expect_exit NAME WANT COMMAND...; the command's output is kept
# in PM_OUTPUT and shown when the code differs.
pm_expect_exit() {
  local name=$1 want=$2 got
  shift 2
  PM_OUTPUT=$("$@" 2>&1)
  got=$?
  if [ "$got" -eq "$want" ]; then
    pm_pass "$name: exit $got"
  else
    pm_fail "$name: exit $got, wanted $want"
    printf '%s\n' "$PM_OUTPUT" | sed 's/^/    | /'
  fi
}
