// One engine per configuration: exclusive locks on files named after the configuration's file
// (its device and inode) and its path, held for the engine's life, so that a second engine on the
// same configuration, by any name, refuses to start instead of managing the same queue managers.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kivoagent {

// Where the systemd unit's engine keeps its lock (its RuntimeDirectory).
extern const char kDefaultRunDirectory[];

class EngineLock {
 public:
  EngineLock() = default;
  ~EngineLock();
  EngineLock(const EngineLock&) = delete;
  EngineLock& operator=(const EngineLock&) = delete;

  // Takes the locks of the configuration at `configPath` in `runDirectory` (made if missing).
  // False with the reason in *error when another process holds one (naming its pid) or a lock
  // file cannot be made.
  bool Acquire(const std::string& runDirectory, const std::string& configPath, std::string* error);

  // The lock files' paths for a configuration: the first names its file (the same through every
  // hard link, symbolic link or spelling), the second its canonical path (the same after the file
  // is replaced by a new one). One path when the file cannot be looked at.
  static std::vector<std::string> PathsFor(const std::string& runDirectory, const std::string& configPath);

 private:
  bool Take(const std::string& path, const std::string& configPath, std::string* error);

  std::vector<int> fds_;
};

}  // namespace kivoagent
