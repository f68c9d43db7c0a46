// The per-queue-manager settings file (QMDIR/mqsim.toml) that injects faults into the simulation.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mqsim {

enum class PingMode { kOk, kFail, kHang };

struct Settings {
  long long start_delay_ms = 0;       // strmqm waits this long before the processes appear
  std::vector<std::string> skip;      // queue-manager programs strmqm leaves out
  bool ignore_immediate_stop = false; // endmqm -i (and -c, -w) returns without stopping anything
  bool ignore_stop = false;           // no endmqm stops the queue manager
  long long stop_delay_ms = 0;        // processes linger this long after being told to stop
  PingMode ping = PingMode::kOk;      // how runmqsc answers "ping qmgr"
  long long start_output_bytes = 0;   // strmqm prints this many bytes of progress text
  std::optional<int> exit_code;       // strmqm's exit code (processes are still started)
  bool refuse_command_server = false; // strmqcsv fails without starting the command server
  // Whether a start on one node is refused while another node runs the queue manager (exit 12).
  // Off by default: versions 6.0 and 7.0 take no lock on shared storage, so a second node's
  // start succeeds and corrupts the data; the multi-instance lock came only with 7.0.1. With it
  // off, such a start is written down in QMDIR/double-starts.toml instead.
  bool cross_node_lock = false;
};

// Reads the settings file. A missing file means the defaults. False, with a message naming the
// file and the fault, when the file cannot be read, is not valid TOML, or holds an unknown key,
// a value of the wrong type or a value out of range.
bool LoadSettings(const std::string& path, Settings& out, std::string& error);

}  // namespace mqsim
