// The host's own environment: a daemon running as root passes none of its caller's variables on
// to the agent and the MQ programs it starts.
#pragma once

#include <string>

namespace kivoagent {

// The fixed search path that replaces the caller's PATH.
extern const char kCleanPath[];

// Whether a variable of the caller's environment is kept: LANG, LC_*, TZ and the platform's own
// WINPLAT_* settings (and, in a sanitizer build, the sanitizer's options).
bool KeptVariable(const std::string& name);

// Whether standard error is a stream of systemd's journal: JOURNAL_STREAM, which systemd sets for
// a service whose output goes to the journal, names its device and inode. Asked before
// ResetEnvironment, which drops the variable.
bool StandardErrorIsJournal();

// Replaces the process's environment with the kept variables and PATH=kCleanPath. Called first
// thing in main, before any thread starts or the agent is loaded. The caller's OCF_* and HA_*
// variables (what Pacemaker gives `kivoagent ocf`) are kept aside for OcfVariable, never passed on.
void ResetEnvironment();

// What the host's first log line says when platform time does not run as the real clock does (a
// time scale, the stepping clock), so that nobody reads its timestamps and durations as real
// time; empty when it does.
std::string PlatformClockNotice();

// An OCF_* or HA_* variable of the caller's environment as it was before ResetEnvironment.
const char* OcfVariable(const std::string& name);

}  // namespace kivoagent
