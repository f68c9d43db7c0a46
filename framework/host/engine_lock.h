// One engine per configuration: an exclusive lock on a file named after the configuration's
// path, held for the engine's life, so that a second engine on the same configuration refuses to
// start instead of managing the same queue managers.
#pragma once

#include <sys/types.h>

#include <string>

namespace kivoagent {

// Where the systemd unit's engine keeps its lock (its RuntimeDirectory).
extern const char kDefaultRunDirectory[];

class EngineLock {
 public:
  EngineLock() = default;
  ~EngineLock();
  EngineLock(const EngineLock&) = delete;
  EngineLock& operator=(const EngineLock&) = delete;

  // Takes the lock of the configuration at `configPath` in `runDirectory` (made if missing).
  // False with the reason in *error when another process holds it (naming its pid) or the lock
  // file cannot be made.
  bool Acquire(const std::string& runDirectory, const std::string& configPath, std::string* error);

  // The lock file's path for a configuration; the same for every spelling of its path.
  static std::string PathFor(const std::string& runDirectory, const std::string& configPath);

 private:
  int fd_ = -1;
};

}  // namespace kivoagent
