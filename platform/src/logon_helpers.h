// Internal: the logon helper processes (winplat-logon), each for one PAM transaction, and the few
// kept started ahead of need so that a logon does not wait for a program to start and load PAM.
#pragma once

#include <sys/types.h>

#include <string>

namespace winplat::logon {

// A started helper that has not had its request yet. It reads the request on `request` and
// writes its answer on `answer`; `pidfd` names it (-1 when none could be taken: it is then sent
// nothing, answers at once and ends). It is this process's child, not reaped.
struct Helper {
  pid_t pid = -1;
  int pidfd = -1;
  int request = -1;
  int answer = -1;
};

// A helper for one transaction under `service`: one started ahead of need when one is ready,
// else a new one. 0, or the error of the failed start (ENOENT, EACCES, ENOEXEC: not installed).
int TakeHelper(const std::string& service, Helper* helper);
// Starts helpers ahead of need, loading PAM for `service`, until a few are ready.
void StartSpareHelpers(const std::string& service);
// Ends the helpers that are ready and reaps them (for tests that count children and descriptors).
void EndSpareHelpers();

}  // namespace winplat::logon
