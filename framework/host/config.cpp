// Reading the host's TOML configuration: every key is known, every value of the right kind, and
// every resource names a known type; the first problem found is reported with its key.
#include "config.h"

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <toml++/toml.h>

namespace kivoagent {

namespace {

const char kWebSphereMQ[] = "WebSphereMQ";

std::string Where(const toml::node& node) {
  const toml::source_region& source = node.source();
  if (source.begin.line == 0) {
    return std::string();
  }
  return " (line " + std::to_string(source.begin.line) + ")";
}

// An attribute value as text: strings as they stand, integers in decimal.
bool ValueText(const toml::node& node, std::string* text) {
  if (const auto* value = node.as_string()) {
    *text = value->get();
    return true;
  }
  if (const auto* value = node.as_integer()) {
    *text = std::to_string(value->get());
    return true;
  }
  return false;
}

bool LoadType(const std::string& file, const std::string& name, const toml::table& table, ResourceType* type,
              std::string* error) {
  if (name != kWebSphereMQ) {
    *error = file + ": unknown resource type \"" + name + "\" in [types." + name + "]" + Where(table) +
             "; the known type is " + kWebSphereMQ;
    return false;
  }
  type->name = name;
  for (const auto& [defaultName, defaultValue] : TypeTimeoutDefaults()) {
    type->timeouts[defaultName] = defaultValue;
  }
  for (const auto& [keyName, node] : table) {
    const std::string key(keyName.str());
    const std::string where = "[types." + name + "] key \"" + key + "\"" + Where(node);
    if (key == "agent") {
      const auto* path = node.as_string();
      if (path == nullptr) {
        *error = file + ": " + where + " must be a string (the agent library's path)";
        return false;
      }
      type->agentPath = path->get();
      continue;
    }
    if (key == "MonitorInterval" || key == "OfflineMonitorInterval") {
      const auto* seconds = node.as_integer();
      if (seconds == nullptr || seconds->get() < 1 || seconds->get() > INT32_MAX) {
        *error = file + ": " + where + " must be a positive integer number of seconds";
        return false;
      }
      (key == "MonitorInterval" ? type->monitorInterval : type->offlineMonitorInterval) =
          static_cast<int32_t>(seconds->get());
      continue;
    }
    if (type->timeouts.count(key) == 0) {
      *error = file + ": unknown key " + where;
      return false;
    }
    const auto* seconds = node.as_integer();
    if (seconds == nullptr) {
      *error = file + ": " + where + " must be an integer number of seconds";
      return false;
    }
    if (seconds->get() < INT32_MIN || seconds->get() > INT32_MAX) {
      *error = file + ": " + where + " is out of range";
      return false;
    }
    type->timeouts[key] = static_cast<int32_t>(seconds->get());
  }
  return true;
}

bool LoadResource(const std::string& file, const std::string& name, const toml::table& table, Resource* resource,
                  std::string* error) {
  resource->name = name;
  const auto* typeNode = table.get("type");
  if (typeNode == nullptr || typeNode->as_string() == nullptr) {
    *error = file + ": [resources." + name + "] needs a key \"type\" naming its resource type" + Where(table);
    return false;
  }
  resource->type = typeNode->as_string()->get();
  for (const auto& [keyName, node] : table) {
    const std::string key(keyName.str());
    if (key == "type") {
      continue;
    }
    const std::string where = "[resources." + name + "] key \"" + key + "\"" + Where(node);
    if (key == "AutoStart") {
      const auto* flag = node.as_boolean();
      if (flag == nullptr) {
        *error = file + ": " + where + " must be true or false";
        return false;
      }
      resource->autoStart = flag->get();
      continue;
    }
    if (key == "RestartLimit") {
      const auto* limit = node.as_integer();
      if (limit == nullptr || limit->get() < 0 || limit->get() > INT32_MAX) {
        *error = file + ": " + where + " must be an integer of 0 or more";
        return false;
      }
      resource->restartLimit = static_cast<int32_t>(limit->get());
      continue;
    }
    const AttributeDefinition* definition = nullptr;
    for (const AttributeDefinition& candidate : WebSphereMQAttributes()) {
      if (candidate.name == key) {
        definition = &candidate;
      }
    }
    if (definition == nullptr) {
      *error = file + ": unknown key " + where;
      return false;
    }
    if (definition->fromHost) {
      *error = file + ": " + where + " is kept by the host and cannot be configured";
      return false;
    }
    std::string text;
    if (!ValueText(node, &text)) {
      *error = file + ": " + where + " must be a string or an integer";
      return false;
    }
    if (text.find('\0') != std::string::npos) {
      *error = file + ": " + where + " holds a NUL character";
      return false;
    }
    resource->values[key] = text;
  }
  return true;
}

}  // namespace

const std::vector<AttributeDefinition>& WebSphereMQAttributes() {
  static const std::vector<AttributeDefinition> attributes = {
      {"ResLogLevel", false, "INFO", false},    {"State", true, "0", true},
      {"IState", true, "0", true},              {"QueueManager", false, "", false},
      {"CommandServer", true, "0", false},      {"MQDomain", false, "", false},
      {"MQUser", false, "", false},             {"MQPassword", false, "", false},
      {"MQVer", false, "", false},              {"Home", false, "", false},
      {"SecondLevelMonitor", true, "0", false}, {"MonitorProgram", false, "", false},
  };
  return attributes;
}

const std::vector<std::pair<std::string, int32_t>>& TypeTimeoutDefaults() {
  static const std::vector<std::pair<std::string, int32_t>> defaults = {
      {"OnlineTimeout", 300}, {"OfflineTimeout", 300}, {"MonitorTimeout", 60}, {"CleanTimeout", 120}};
  return defaults;
}

// The TOML library mis-handles the characters U+FC66 to U+FEFE where it expects blanks or a key
// (it reaches code it holds unreachable); no configuration needs them, so a file holding one is
// refused before it is parsed. Returns the 1-based line of the first one, or 0.
size_t LineOfUnparsableCharacter(const std::string& text) {
  size_t line = 1;
  for (size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] == '\n') ++line;
    auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 != 0xEF) continue;
    unsigned code = ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                    (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
    if (code >= 0xFC66 && code <= 0xFEFE) return line;
  }
  return 0;
}

bool LoadConfig(const std::string& path, Config* config, std::string* error) {
  toml::table root;
  try {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      *error = path + ": cannot be read";
      return false;
    }
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (size_t line = LineOfUnparsableCharacter(text)) {
      *error = path + ": a character between U+FC66 and U+FEFE, which a configuration cannot hold (line " +
               std::to_string(line) + ")";
      return false;
    }
    root = toml::parse(text, path);
  } catch (const toml::parse_error& failure) {
    *error = path + ": " + std::string(failure.description()) + " (line " +
             std::to_string(failure.source().begin.line) + ", column " +
             std::to_string(failure.source().begin.column) + ")";
    return false;
  }
  config->path = path;
  for (const auto& [keyName, node] : root) {
    const std::string key(keyName.str());
    if (key != "types" && key != "resources") {
      *error = path + ": unknown key \"" + key + "\"" + Where(node) + "; the file holds [types] and [resources]";
      return false;
    }
    const toml::table* section = node.as_table();
    if (section == nullptr) {
      *error = path + ": \"" + key + "\" must be a table" + Where(node);
      return false;
    }
    for (const auto& [entryName, entry] : *section) {
      const std::string name(entryName.str());
      const toml::table* table = entry.as_table();
      if (table == nullptr) {
        *error = path + ": [" + key + "] key \"" + name + "\"" + Where(entry) + " must be a table";
        return false;
      }
      if (key == "types") {
        ResourceType type;
        if (!LoadType(path, name, *table, &type, error)) {
          return false;
        }
        config->types[name] = type;
      } else {
        Resource resource;
        if (!LoadResource(path, name, *table, &resource, error)) {
          return false;
        }
        config->resources[name] = resource;
      }
    }
  }
  for (const auto& [name, resource] : config->resources) {
    if (config->types.count(resource.type) == 0) {
      *error = path + ": [resources." + name + "] key \"type\" names \"" + resource.type +
               "\", which has no [types." + resource.type + "] section";
      return false;
    }
  }
  return true;
}

std::vector<std::string> ArgumentValues(const Resource& resource, const std::string& state,
                                        const std::string& internalState) {
  std::vector<std::string> values;
  for (const AttributeDefinition& definition : WebSphereMQAttributes()) {
    if (definition.name == "State") {
      values.push_back(state);
    } else if (definition.name == "IState") {
      values.push_back(internalState);
    } else {
      auto found = resource.values.find(definition.name);
      values.push_back(found != resource.values.end() ? found->second : definition.fallback);
    }
  }
  return values;
}

std::string AgentPath(const Config& config, const ResourceType& type, const std::string& programPath) {
  namespace fs = std::filesystem;
  if (!type.agentPath.empty()) {
    fs::path agent(type.agentPath);
    if (agent.is_relative()) {
      agent = fs::path(config.path).parent_path() / agent;
    }
    return agent.string();
  }
  // Installed: bin/kivoagent and lib/kivoagent/libwebspheremq.so (lib/ in older layouts); built:
  // framework/host/kivoagent and mq_win_src/libwebspheremq.so.
  const fs::path directory = fs::path(programPath).parent_path();
  const char* library = "libwebspheremq.so";
  for (const fs::path& candidate : {directory / library, directory / ".." / "lib" / "kivoagent" / library,
                                    directory / ".." / "lib" / library,
                                    directory / ".." / ".." / "mq_win_src" / library}) {
    std::error_code ignored;
    if (fs::exists(candidate, ignored)) {
      return candidate.lexically_normal().string();
    }
  }
  return (directory / library).string();
}

}  // namespace kivoagent
