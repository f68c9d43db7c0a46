# Process identity for the shell tests and scripts (sourced, bash): a process is its pid plus its
# start time (field 22 of /proc/PID/stat), because a pid is handed out again once its process is
# gone, and on a busy machine that takes seconds. Nothing here signals or waits on a bare pid.

# The start time of process PID (clock ticks since boot); fails when there is no such process.
proc_start_time() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$stat" ] || return 1
  # The command name (field 2) may hold spaces and ')': the fields after it follow its last ") ".
  stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  echo "${20}"
}

# The parent pid of process PID (of whichever process has that pid now: check it after).
proc_ppid() {
  local line
  { while read -r line; do
      case $line in PPid:*) line=${line#PPid:}; echo "${line//[[:space:]]/}"; return 0 ;; esac
    done < "/proc/$1/status"; } 2>/dev/null
  return 1
}

# True while PID is still the process whose start time was START (a zombie still is).
proc_is() {
  [ -n "$2" ] && [ "$(proc_start_time "$1")" = "$2" ]
}

# Sends signal SIGNAL to the process PID:START, checked right before the signal: a process that
# took the pid over is never hit. Fails when that process is gone.
proc_kill() {
  proc_is "$2" "$3" && kill "-$1" "$2"
}
