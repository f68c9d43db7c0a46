// Reading a resource type's file: its attributes in argument-list order and its timeouts.
#include "typefile.h"

#include <climits>
#include <filesystem>
#include <toml++/toml.h>

namespace kivoagent {

const TypeAttribute* TypeDefinition::Attribute(const std::string& attribute) const {
  for (const TypeAttribute& entry : attributes) {
    if (entry.name == attribute) return &entry;
  }
  return nullptr;
}

const TypeTimeout* TypeDefinition::Timeout(const std::string& timeout) const {
  for (const TypeTimeout& entry : timeouts) {
    if (entry.name == timeout) return &entry;
  }
  return nullptr;
}

bool ReadTypeFile(const std::string& path, TypeDefinition* type, std::string* error) {
  toml::table table;
  try {
    table = toml::parse_file(path);
  } catch (const toml::parse_error& failure) {
    *error = path + ": " + std::string(failure.description());
    return false;
  }
  type->path = path;
  type->name = table["name"].value_or(std::string());
  type->version = table["version"].value_or(std::string());
  type->shortText = table["short"].value_or(std::string());
  type->longText = table["long"].value_or(std::string());
  if (type->name.empty()) {
    *error = path + ": no type name";
    return false;
  }
  type->attributes.clear();
  type->timeouts.clear();
  if (const toml::array* attributes = table["attribute"].as_array()) {
    for (const toml::node& node : *attributes) {
      const toml::table* entry = node.as_table();
      if (entry == nullptr) continue;
      TypeAttribute attribute;
      attribute.name = (*entry)["name"].value_or(std::string());
      attribute.integer = (*entry)["kind"].value_or(std::string()) == "integer";
      attribute.defaultValue = (*entry)["default"].value_or(std::string());
      attribute.required = (*entry)["required"].value_or(false);
      attribute.unique = (*entry)["unique"].value_or(false);
      attribute.host = (*entry)["host"].value_or(false);
      attribute.secret = (*entry)["secret"].value_or(false);
      attribute.shortText = (*entry)["short"].value_or(std::string());
      attribute.longText = (*entry)["long"].value_or(std::string());
      if (attribute.name.empty()) {
        *error = path + ": an attribute without a name";
        return false;
      }
      type->attributes.push_back(attribute);
    }
  }
  if (const toml::array* timeouts = table["timeout"].as_array()) {
    for (const toml::node& node : *timeouts) {
      const toml::table* entry = node.as_table();
      if (entry == nullptr) continue;
      TypeTimeout timeout;
      timeout.name = (*entry)["name"].value_or(std::string());
      timeout.defaultSeconds = static_cast<int32_t>((*entry)["default"].value_or(int64_t{0}));
      timeout.shortText = (*entry)["short"].value_or(std::string());
      type->timeouts.push_back(timeout);
    }
  }
  return true;
}

std::string AgentLibraryName(const std::string& typeName) {
  std::string lower;
  for (char c : typeName) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return "lib" + lower + ".so";
}

std::string TypeFileName(const std::string& typeName) {
  std::string lower;
  for (char c : typeName) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return lower + ".type.toml";
}

std::string TypeFileBeside(const std::string& agentPath, const std::string& typeName) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  fs::path real = fs::canonical(agentPath, ignored);
  if (real.empty()) real = agentPath;
  return (real.parent_path() / TypeFileName(typeName)).string();
}

std::string CheckAttributeValue(const TypeAttribute& attribute, const std::string& text) {
  if (!attribute.integer) return std::string();
  if (text.empty()) return "is empty; an integer is wanted";
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return "\"" + text + "\" is not an integer";
  long long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return "\"" + text + "\" is not an integer";
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) return "\"" + text + "\" is outside 32 bits";
  }
  if (text[0] != '-' && value > INT_MAX) return "\"" + text + "\" is outside 32 bits";
  return std::string();
}

}  // namespace kivoagent
