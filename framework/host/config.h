// The host's configuration: resource types with their agent and timeouts, and resources with
// their attribute values, read from a TOML file and checked key by key against each type's file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "typefile.h"

namespace kivoagent {

// How often the engine monitors a resource of a type, in seconds, unless configured.
const int32_t kDefaultMonitorInterval = 60;
const int32_t kDefaultOfflineMonitorInterval = 300;
// How often a resource is brought online again after faults, unless configured.
const int32_t kDefaultRestartLimit = 1;

struct ResourceType {
  std::string name;
  std::string agentPath;  // the agent library: configured (relative to the file) or found beside the program
  std::shared_ptr<const TypeDefinition> definition;  // read from the type file beside the agent
  std::map<std::string, int32_t> timeouts;           // every timeout of the type, defaults filled in
  // The engine's own keys: seconds between monitors while online and while offline.
  int32_t monitorInterval = kDefaultMonitorInterval;
  int32_t offlineMonitorInterval = kDefaultOfflineMonitorInterval;
};

struct Resource {
  std::string name;
  std::string type;
  std::map<std::string, std::string> values;  // configured attributes, as text
  // The engine's own keys: bring the resource online when it is found offline at start, and
  // how many times a faulted resource is brought online again.
  bool autoStart = true;
  int32_t restartLimit = kDefaultRestartLimit;
};

struct Config {
  std::string path;
  std::map<std::string, ResourceType> types;
  std::map<std::string, Resource> resources;
  // Said once when the file was loaded: it is still used (a readable file holding a password).
  std::vector<std::string> warnings;
};

enum class LoadResult {
  Loaded,
  Refused,       // the file or a key in it is wrong
  AgentMissing,  // a configured agent, or the type file beside it, cannot be read
};

// The private library directory of the installation the program runs from (lib/kivoagent beside
// bin/), where the agents, the libraries they share with the host and their type files live.
std::string InstalledLibraryDirectory(const std::string& programPath);

// The agent of a type that names none: installed, in the private library directory; in the build
// tree and in a flat installation, beside the program.
std::string DefaultAgentPath(const std::string& typeName, const std::string& programPath);

// Reads and checks the file; on failure *error names the file, the key and what is wrong.
// programPath is the running program: a type without a configured agent uses the agent found
// beside it (installed: ../lib).
LoadResult LoadConfig(const std::string& path, const std::string& programPath, Config* config, std::string* error);

}  // namespace kivoagent
