// The agent as the benches that load its library use it: loaded and started with the type's
// timeouts set, and its argument list laid out by the type file as the tests' lists are.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivoagfw_host.h"
#include "kivoapi_host.h"
#include "password.h"
#include "typefile.h"

// Empty, with *error naming what is wrong, when the type file cannot be read or lacks a name given.
inline std::optional<std::vector<std::string>> AgentValues(const std::map<std::string, std::string>& given,
                                                           std::string* error) {
  kivoagent::TypeDefinition type;
  if (!kivoagent::ReadTypeFile(KIVO_TYPE_FILE, &type, error)) return std::nullopt;
  for (const auto& entry : given) {
    if (type.Attribute(entry.first) == nullptr) {
      *error = "the type file " + type.path + " has no attribute " + entry.first;
      return std::nullopt;
    }
  }
  std::vector<std::string> values;
  for (const kivoagent::TypeAttribute& attribute : type.attributes) {
    const auto found = given.find(attribute.name);
    values.push_back(found != given.end() ? found->second : attribute.defaultValue);
  }
  return values;
}

// The argument list for queue manager QM1 under `home`, run as `user` with the ping off, traced at
// `level`; empty, with the reason written to stderr, when it cannot be laid out.
inline std::optional<std::vector<std::string>> QueueManagerValues(const std::string& level, const std::string& user,
                                                                  const std::string& password,
                                                                  const std::string& home) {
  std::string error;
  std::optional<std::vector<std::string>> values =
      AgentValues({{"ResLogLevel", level}, {"QueueManager", "QM1"}, {"MQDomain", "."}, {"MQUser", user},
                   {"MQPassword", kivoagent::EncodePassword(password)}, {"MQVer", "7.0"}, {"Home", home},
                   {"SecondLevelMonitor", "0"}},
                  &error);
  if (!values) std::fprintf(stderr, "%s\n", error.c_str());
  return values;
}

// The agent library loaded and started, with the type's timeouts in seconds; null, with the reason
// written to stderr, when it cannot be loaded.
inline std::unique_ptr<kivoagfw::AgentLibrary> StartedAgent(int cleanTimeout) {
  kivoapi::SetTypeAttribute("WebSphereMQ", "OnlineTimeout", 120);
  kivoapi::SetTypeAttribute("WebSphereMQ", "OfflineTimeout", 120);
  kivoapi::SetTypeAttribute("WebSphereMQ", "MonitorTimeout", 60);
  kivoapi::SetTypeAttribute("WebSphereMQ", "CleanTimeout", cleanTimeout);
  std::string error;
  std::unique_ptr<kivoagfw::AgentLibrary> agent = kivoagfw::AgentLibrary::Load(KIVO_AGENT_PATH, &error);
  if (!agent) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return nullptr;
  }
  agent->Startup();
  return agent;
}
