// The agent's argument list for the benches that load the agent library, laid out by its type
// file as the tests' lists are: the given values by name, the type's default for the rest.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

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
