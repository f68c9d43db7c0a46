// The host program's subcommands, each returning the program's exit code.
#pragma once

#include <cstdio>
#include <string>

namespace kivoagent {

// Exit codes: the entry point ran; the configuration or the command line is wrong; the agent
// cannot be loaded or lacks the entry point.
const int kExitRan = 0;
const int kExitConfig = 2;
const int kExitAgent = 3;

struct CallOptions {
  std::string entryPoint;  // online, offline, monitor, clean
  std::string configPath;
  std::string resource;
  int reason = 0;
  std::string logPath;  // empty: standard error
  std::string logFormat = "text";
  bool debug = false;
  std::string programPath;  // the running program, to find the agent beside it
};

// Start-up, the one entry point and shutdown; prints "state: ..." (monitor) and "result: N".
int RunCall(const CallOptions& options, FILE* out, FILE* err);

// Reads one password from the stream (without echo when it is a terminal) and prints its encoded form.
int RunEncodePassword(FILE* in, FILE* out, FILE* err);

}  // namespace kivoagent
