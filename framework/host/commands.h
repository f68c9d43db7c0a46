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

struct RunOptions {
  std::string configPath;
  std::string logPath;  // empty: standard error
  std::string logFormat = "text";
  std::string statePath;  // empty: no state file
  std::string runDirectory;  // where the engine's lock is kept; empty: kDefaultRunDirectory
  bool journal = false;      // standard error is systemd's journal: each line gets its priority
  bool debug = false;
  std::string programPath;
};

struct TypesOptions {
  std::string configPath;  // empty: every type file installed beside the program
  bool withLongTexts = false;
  bool manual = false;  // the manual page's attribute table, in roff
  std::string programPath;
};

struct DemoOptions {
  std::string keepDirectory;  // empty: a fresh temporary directory, removed at the end
  std::string programPath;
};

// The engine: brings the configured resources online, monitors them, restarts faulted ones
// within their limit, reloads on SIGHUP and takes everything offline on SIGINT or SIGTERM.
int RunEngine(const RunOptions& options, FILE* err);

// The whole lifecycle against a fresh simulated installation; 0 only when every step behaved.
int RunDemo(const DemoOptions& options, FILE* out, FILE* err);

// Start-up, the one entry point and shutdown; prints "state: ..." (monitor) and "result: N".
int RunCall(const CallOptions& options, FILE* out, FILE* err);

// Prints the resource types with their attributes and timeouts, read from their type files.
int RunTypes(const TypesOptions& options, FILE* out, FILE* err);

// The most a secret line is read of, its line feed included: a password is far shorter.
const size_t kSecretLineLimit = 2048;

// Reads one line, showing "Password: " and hiding the typed characters when it is a terminal;
// false when the stream ended before anything was read, or (with *tooLong set) when
// kSecretLineLimit bytes held no line feed; no more than that is read.
bool ReadSecretLine(FILE* in, FILE* err, std::string* line, bool* tooLong = nullptr);

// Reads one password from the stream (without echo when it is a terminal) and prints its encoded form.
int RunEncodePassword(FILE* in, FILE* out, FILE* err);

}  // namespace kivoagent
