// A child process of the harness: started with posix_spawn (nothing runs in the child before
// its program, so a threaded caller is safe), held by a pidfd for every signal and wait, its
// output on a pipe or in a file, and killed and reaped if it is still running when dropped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process_ref.h"

namespace harness {

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path
  // NAME=value entries over the caller's environment; one with a name already there replaces it.
  std::vector<std::string> environment;
  // Fed to standard input through a pipe by Run; without it standard input is /dev/null.
  std::optional<std::string> input;
  // Standard output and error go to this file (created or truncated); empty: to a pipe.
  std::string outputPath;
  // A process group of its own, so that a deadline can end the program and its children.
  bool ownGroup = false;
};

// How a program ended: its exit code, or 128 + the signal that killed it.
int ExitCodeOf(int waitStatus);

class Process {
 public:
  // Null, with the reason in *error, when the program cannot be started.
  static std::unique_ptr<Process> Spawn(const SpawnOptions& options, std::string* error);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // The read end of the output pipe (non-blocking), -1 when the output goes to a file.
  int OutputFd() const { return output_; }
  // The write end of the input pipe, -1 without input; CloseInput ends the program's input.
  int InputFd() const { return input_; }
  void CloseInput();

  // Sends a signal through the pidfd (to the whole group when it has one of its own and `group`
  // is asked); false once the program has been reaped.
  bool Signal(int signal, bool group = false);
  // The exit code once the program has ended (it is reaped then), without waiting.
  std::optional<int> ExitCode();
  // Waits until the program ends or the timeout passes.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Appends what the output pipe holds now to *text; false once the pipe is at its end.
  bool ReadOutput(std::string* text);

 private:
  Process() = default;

  pid_t pid_ = -1;
  std::optional<ProcessRef> process_;  // pinned while it is not reaped
  int output_ = -1;
  int input_ = -1;
  bool ownGroup_ = false;
  std::optional<int> exitCode_;
};

struct RunResult {
  int exitCode = -1;      // as ExitCodeOf, or -1 when the program could not be started
  bool timedOut = false;  // the deadline struck and the program (its group) was killed
  std::string output;     // standard output and error, interleaved as written
  std::chrono::milliseconds elapsed{0};
};

// Runs a program to its end in a group of its own: feeds its input, collects its output while
// it runs (a talkative program never blocks), and kills the group at the deadline.
RunResult Run(SpawnOptions options, std::chrono::milliseconds timeout);

}  // namespace harness
