// The programs of the simulated installation, each an entry point chosen by the name it runs under.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "common.h"

namespace mqsim {

// A program's arguments: single-letter flags, "-m NAME", and at most one positional argument
// (the queue-manager name). Windows-style "/i" is taken as "-i".
struct Args {
  std::set<char> flags;
  std::string m_value;
  bool has_m = false;
  std::vector<std::string> positional;

  // Splits argv; false with a message for a flag outside `allowed` or a "-m" without a name.
  bool Parse(const std::vector<std::string>& argv, const std::string& allowed, std::string& error);
  // The arguments of a queue-manager process: "-m QM", "-mQM" or a lone "QM" name it; "-u", "-q",
  // "-t" and "-p" take a value; every other flag ("-x", "-r", "-fip0", "-t2332800") is accepted and
  // changes nothing. False with a message for a "-m" or a value flag without its value.
  bool ParseProcess(const std::vector<std::string>& argv, std::string& error);
  // The queue manager named by -m, else by the last positional argument.
  bool QueueManager(std::string& qm) const;
  // The queue manager named, as QueueManager, and checked: when none is named `program` complains
  // with `usage`, when the name is not a queue-manager name with the reason; false in both cases.
  bool NamedQueueManager(const std::string& program, const std::string& usage, std::string& qm) const;
  bool Has(char flag) const { return flags.count(flag) != 0; }
};

int RunInstall(const std::vector<std::string>& argv);
int RunQmProcess(const Installation& inst, const std::string& program, const Args& args);
int RunCommand(const Installation& inst, const std::string& program,
               const std::vector<std::string>& argv);

}  // namespace mqsim
