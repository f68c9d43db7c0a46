// The per-queue-manager settings file (QMDIR/mqsim.toml) that injects faults into the simulation.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mqsim {

enum class PingMode { kOk, kFail, kHang };

// The set of processes a run has and how they are started. kRealistic is the shape the MQ
// documentation describes (mqsim/README.md); kClassic is the older eight programs, each with
// "-m QM" only and all started before strmqm returns.
enum class Shape { kRealistic, kClassic };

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
  bool log_unavailable = false;       // strmqm finds no log and refuses (return code 23)

  // The run's shape; the keys below apply to the realistic one.
  Shape shape = Shape::kRealistic;
  int agents = 3;                     // amqzlaa0.exe processes
  int channel_pools = 1;              // amqrmppa.exe processes
  bool listener = true;               // a runmqlsr.exe started with the queue manager
  bool extra_arguments = true;        // "-mQM", "-x", "-u USER", "-fip0", ... as a real run shows
  long long command_server_delay_ms = 1000;    // the controller starts amqpcsea.exe this late
  long long channel_initiator_delay_ms = 500;  // and runmqchi.exe this late (0: strmqm does)
  // The older kindness: the channel initiator ends within half a second of the execution
  // controller's death, and strmqm waits for it. Off, no process ends because another died.
  bool end_with_controller = false;
};

// Reads the settings file. A missing file means the defaults. False, with a message naming the
// file and the fault, when the file cannot be read, is not valid TOML, or holds an unknown key,
// a value of the wrong type or a value out of range.
bool LoadSettings(const std::string& path, Settings& out, std::string& error);

}  // namespace mqsim
