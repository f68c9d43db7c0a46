// How an OCF action ends when it fails: its exit code with an exit reason on standard error, as
// the OCF resource agent API has Pacemaker keep it.
#pragma once

#include <cstdio>
#include <string>

namespace kivoagent::ocf {

// A failure on its way out: the OCF exit code and the reason to give.
struct Problem {
  int code;
  std::string text;
};

// Where the exit reason goes unless OCF_EXIT_REASON_PREFIX names another prefix.
const char kDefaultExitReasonPrefix[] = "ocf-exit-reason:";

// The text on one line, as Pacemaker keeps an exit reason.
std::string OneLine(std::string text);

// Writes the reason, prefixed as OCF_EXIT_REASON_PREFIX says, to `err` and returns `code`.
int Fail(FILE* err, int code, const std::string& reason);

}  // namespace kivoagent::ocf
