// The host's configuration: resource types with their agent and timeouts, and resources with
// their attribute values, read from a TOML file and checked key by key.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kivoagent {

// One attribute of a resource type's argument list, in the type's order.
struct AttributeDefinition {
  std::string name;
  bool integer;          // an integer attribute; its default is "0"
  std::string fallback;  // the value passed when the configuration gives none
  bool fromHost;         // kept by the host, never configured
};

// The argument list of the resource type "WebSphereMQ".
const std::vector<AttributeDefinition>& WebSphereMQAttributes();
// The timeouts of a resource type, with the values a cluster starts from.
const std::vector<std::pair<std::string, int32_t>>& TypeTimeoutDefaults();

// How often the engine monitors a resource of a type, in seconds, unless configured.
const int32_t kDefaultMonitorInterval = 60;
const int32_t kDefaultOfflineMonitorInterval = 300;
// How often a resource is brought online again after faults, unless configured.
const int32_t kDefaultRestartLimit = 1;

struct ResourceType {
  std::string name;
  std::string agentPath;                   // empty: the agent beside the program
  std::map<std::string, int32_t> timeouts; // every timeout, defaults filled in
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
};

// Reads and checks the file; on failure *error names the file, the key and what is wrong.
bool LoadConfig(const std::string& path, Config* config, std::string* error);

// The argument-list values of a resource in its type's order, missing attributes at their
// defaults and the host's own at the given values.
std::vector<std::string> ArgumentValues(const Resource& resource, const std::string& state,
                                        const std::string& internalState);

// The agent library of a type: its configured path (relative to the configuration file) or the
// agent built or installed beside the program.
std::string AgentPath(const Config& config, const ResourceType& type, const std::string& programPath);

}  // namespace kivoagent
