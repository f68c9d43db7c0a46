// The engine's state file as the tests read it back: a resource's entry, its phase and counters,
// and the engine's own counters, each read fresh from the file at the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json.h"
#include "mqsim_fixture.h"

namespace host_test {

class StateFile {
 public:
  explicit StateFile(std::string path) : path_(std::move(path)) {}

  // The file's entry for a resource, if the file names it (none while the file is absent or
  // half written).
  std::optional<kivoagent::JsonValue> Resource(const std::string& name) const {
    std::optional<kivoagent::JsonValue> state = Read();
    if (!state || !state->Get("resources")) return std::nullopt;
    for (const kivoagent::JsonValue& resource : state->Get("resources")->items)
      if (resource.String("name") == name) return resource;
    return std::nullopt;
  }
  // The resource's phase ("online", "faulted", ...): empty when the file does not name it.
  std::string Phase(const std::string& name) const {
    auto resource = Resource(name);
    return resource ? resource->String("state") : "";
  }
  // One of the resource's counters ("monitors", "restarts", ...): -1 when it is not there.
  int64_t Count(const std::string& name, const std::string& field) const {
    auto resource = Resource(name);
    return resource ? resource->Integer(field, -1) : -1;
  }
  // One of the engine's own counters ("reloads", "failedReloads"): -1 when it is not there.
  int64_t Top(const std::string& field) const {
    std::optional<kivoagent::JsonValue> state = Read();
    return state ? state->Integer(field, -1) : -1;
  }

 private:
  std::optional<kivoagent::JsonValue> Read() const { return kivoagent::ParseJson(mqsim_test::ReadFile(path_)); }

  std::string path_;
};

}  // namespace host_test
