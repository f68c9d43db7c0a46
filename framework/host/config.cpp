// Reading the host's TOML configuration: every key is known, every value of the right kind, and
// every resource names a known type; the first problem found is reported with its key.
#include "config.h"

#include <climits>
#include <filesystem>
#include <toml++/toml.h>

#include "textfile.h"

namespace kivoagent {

namespace {

namespace fs = std::filesystem;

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
  // Booleans, floats, dates, arrays and tables end here, with *text untouched.
  return false;
}


// The type's agent and its type file. A configured agent that is not there is the agent's fault
// (exit 3); a type without an agent of its name is an unknown type.
LoadResult LoadDefinition(const std::string& file, const std::string& name, const toml::table& table,
                          const std::string& programPath, ResourceType* type, std::string* error) {
  const toml::node* agent = table.get("agent");
  if (agent != nullptr) {
    if (agent->as_string() == nullptr) {
      *error = file + ": [types." + name + "] key \"agent\"" + Where(*agent) + " must be a string (the agent library's path)";
      return LoadResult::Refused;
    }
    fs::path path(agent->as_string()->get());
    // A relative agent path counts from the configuration file's directory, not from the working
    // directory: "lib/libdemo.so" in /etc/demo/host.toml is /etc/demo/lib/libdemo.so.
    if (path.is_relative()) {
      path = fs::path(file).parent_path() / path;
    }
    type->agentPath = path.string();
  } else {
    // This path may name a file that does not exist; the look for the type file beside it settles
    // that.
    type->agentPath = DefaultAgentPath(name, programPath);
  }
  const std::string typeFile = TypeFileBeside(type->agentPath, name);
  std::error_code ignored;
  if (!fs::exists(typeFile, ignored)) {
    if (agent != nullptr) {
      *error = "agent " + type->agentPath + " of [types." + name + "] has no type file " + typeFile + " beside it";
      return LoadResult::AgentMissing;
    }
    *error = file + ": unknown resource type \"" + name + "\" in [types." + name + "]" + Where(table) +
             ": no agent " + type->agentPath + " with its type file " + TypeFileName(name);
    return LoadResult::Refused;
  }
  auto definition = std::make_shared<TypeDefinition>();
  if (!ReadTypeFile(typeFile, definition.get(), error)) {
    return agent != nullptr ? LoadResult::AgentMissing : LoadResult::Refused;
  }
  // The type file was found by the section's name, but states its own type inside. The two must
  // agree, or the resources would be checked against another type's attributes.
  if (definition->name != name) {
    *error = file + ": [types." + name + "]" + Where(table) + ": the agent " + type->agentPath +
             " is of the type \"" + definition->name + "\" (" + typeFile + ")";
    return LoadResult::Refused;
  }
  // Set only after every check has passed, so a refused type carries no definition.
  type->definition = definition;
  return LoadResult::Loaded;
}

// Loads the definition first, because the type file says which timeout keys the section may hold;
// the table's values then replace the defaults.
LoadResult LoadType(const std::string& file, const std::string& name, const toml::table& table,
                    const std::string& programPath, ResourceType* type, std::string* error) {
  type->name = name;
  const LoadResult found = LoadDefinition(file, name, table, programPath, type, error);
  if (found != LoadResult::Loaded) {
    return found;
  }
  for (const TypeTimeout& timeout : type->definition->timeouts) {
    // Enters every timeout with its default. The keys entered here are also the list of those
    // allowed: the loop below refuses a key that is not among them.
    type->timeouts[timeout.name] = timeout.defaultSeconds;
  }
  for (const auto& [keyName, node] : table) {
    const std::string key(keyName.str());
    const std::string where = "[types." + name + "] key \"" + key + "\"" + Where(node);
    // LoadDefinition has already used this key.
    if (key == "agent") {
      continue;
    }
    if (key == "MonitorInterval" || key == "OfflineMonitorInterval") {
      const auto* seconds = node.as_integer();
      // TOML integers have 64 bits, so the range is checked before the cast to 32: 2147483648 is
      // refused and does not wrap to a negative number.
      if (seconds == nullptr || seconds->get() < 1 || seconds->get() > INT32_MAX) {
        *error = file + ": " + where + " must be a positive integer number of seconds";
        return LoadResult::Refused;
      }
      (key == "MonitorInterval" ? type->monitorInterval : type->offlineMonitorInterval) =
          static_cast<int32_t>(seconds->get());
      continue;
    }
    if (type->timeouts.count(key) == 0) {
      *error = file + ": unknown key " + where;
      return LoadResult::Refused;
    }
    const auto* seconds = node.as_integer();
    if (seconds == nullptr) {
      *error = file + ": " + where + " must be an integer number of seconds";
      return LoadResult::Refused;
    }
    // A budget of no time fails every call it governs.
    if (seconds->get() < 1 || seconds->get() > INT32_MAX) {
      *error = file + ": " + where + " must be a positive integer number of seconds";
      return LoadResult::Refused;
    }
    type->timeouts[key] = static_cast<int32_t>(seconds->get());
  }
  return LoadResult::Loaded;
}

// Finds the type before the loop, whatever place the "type" key has in the table, since the other
// keys are judged by that type's definition. The types must therefore be complete when this is
// called.
bool LoadResource(const std::string& file, const std::string& name, const toml::table& table,
                  const std::map<std::string, ResourceType>& types, Resource* resource, std::string* error) {
  resource->name = name;
  const auto* typeNode = table.get("type");
  if (typeNode == nullptr || typeNode->as_string() == nullptr) {
    *error = file + ": [resources." + name + "] needs a key \"type\" naming its resource type" + Where(table);
    return false;
  }
  resource->type = typeNode->as_string()->get();
  auto type = types.find(resource->type);
  if (type == types.end()) {
    *error = file + ": [resources." + name + "] key \"type\" names \"" + resource->type +
             "\", which has no [types." + resource->type + "] section";
    return false;
  }
  const TypeDefinition& definition = *type->second.definition;
  for (const auto& [keyName, node] : table) {
    const std::string key(keyName.str());
    if (key == "type") {
      continue;
    }
    const std::string where = "[resources." + name + "] key \"" + key + "\"" + Where(node);
    // The host's own keys are matched before the type's attributes, so an attribute of the same
    // name could not be set from here.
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
      // Unlike the intervals and timeouts of a type, 0 is a valid value here.
      if (limit == nullptr || limit->get() < 0 || limit->get() > INT32_MAX) {
        *error = file + ": " + where + " must be an integer of 0 or more";
        return false;
      }
      resource->restartLimit = static_cast<int32_t>(limit->get());
      continue;
    }
    const TypeAttribute* attribute = definition.Attribute(key);
    if (attribute == nullptr) {
      *error = file + ": unknown key " + where;
      return false;
    }
    // Such an attribute is in the type file, so it gets a message of its own and is not called an
    // unknown key.
    if (attribute->host) {
      *error = file + ": " + where + " is kept by the host and cannot be configured";
      return false;
    }
    std::string text;
    if (!ValueText(node, &text)) {
      *error = file + ": " + where + " must be a string or an integer";
      return false;
    }
    // An empty answer accepts the value; otherwise it is the end of a sentence that starts with
    // the key.
    const std::string problem = CheckAttributeValue(*attribute, text);
    if (!problem.empty()) {
      *error = file + ": " + where + " " + problem;
      return false;
    }
    // Everything is kept as text, so 5000 and "5000" are stored alike. An attribute the file
    // leaves out has no entry here; no default is filled in.
    resource->values[key] = text;
  }
  return true;
}

// The TOML library mis-handles the characters U+FC66 to U+FEFE where it expects blanks or a key
// (it reaches code it holds unreachable); no configuration needs them, so a file holding one is
// refused before it is parsed. Returns the 1-based line of the first one, or 0.
size_t LineOfUnparsableCharacter(const std::string& text) {
  size_t line = 1;
  // Written as i + 2 < size and not as i < size - 2, which would wrap to a huge number for a text
  // shorter than two bytes. It also keeps both following bytes in range.
  for (size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] == '\n') ++line;
    auto b0 = static_cast<unsigned char>(text[i]);
    // In UTF-8 the byte EF leads the characters U+F000 to U+FFFF, which hold the whole range
    // looked for.
    if (b0 != 0xEF) continue;
    // Joins 4 + 6 + 6 bits: EF B1 A6 gives F000 + C40 + 26 = FC66, the first one refused. A byte
    // order mark, EF BB BF, gives FEFF, one past the range, and is let through.
    unsigned code = ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                    (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
    if (code >= 0xFC66 && code <= 0xFEFE) return line;
  }
  return 0;
}

// Takes the lowest three bits only, so the caller shifts the wanted digit down and need not mask
// it.
char OctalDigit(unsigned value) { return static_cast<char>('0' + (value & 7)); }

}  // namespace

// Works on the text of the path alone: ".." parts are folded without a look at the disk, so the
// result is the same whether or not the directory exists.
std::string InstalledLibraryDirectory(const std::string& programPath) {
  // KIVO_LIBDIR_FROM_BINDIR: the install layout's path from the programs to the libraries.
  return (fs::path(programPath).parent_path() / KIVO_LIBDIR_FROM_BINDIR).lexically_normal().string();
}

// The agent of a type that names none: installed, in the private library directory; in the build
// tree and in a flat installation, beside the program.
std::string DefaultAgentPath(const std::string& typeName, const std::string& programPath) {
  const fs::path directory = fs::path(programPath).parent_path();
  const std::string library = AgentLibraryName(typeName);
  const fs::path installed = fs::path(InstalledLibraryDirectory(programPath)) / library;
  // The library beside the program wins over the installed one, so a program in a build tree uses
  // the agent built with it.
  for (const fs::path& candidate : {directory / library, installed}) {
    std::error_code ignored;
    if (fs::exists(candidate, ignored)) {
      return candidate.string();
    }
  }
  // Neither exists: the installed path is still returned, so that the caller's message can name
  // where the agent was expected.
  return installed.string();
}

// Stops at the first problem. *config is untouched until the text has parsed, and after a later
// refusal it may hold part of the file, so it is to be used only when Loaded is returned.
LoadResult LoadConfig(const std::string& path, const std::string& programPath, Config* config, std::string* error) {
  std::string text;
  std::string why;
  unsigned mode = 0;
  if (!ReadTextFile(path, &text, &why, &mode)) {
    *error = path + " " + why;
    return LoadResult::Refused;
  }
  if (size_t line = LineOfUnparsableCharacter(text)) {
    *error = path + ": a character between U+FC66 and U+FEFE, which a configuration cannot hold (line " +
             std::to_string(line) + ")";
    return LoadResult::Refused;
  }
  toml::table root;
  try {
    root = toml::parse(text, path);
  } catch (const toml::parse_error& failure) {
    *error = path + ": " + std::string(failure.description()) + " (line " +
             std::to_string(failure.source().begin.line) + ", column " +
             std::to_string(failure.source().begin.column) + ")";
    return LoadResult::Refused;
  }
  *config = Config();
  config->path = path;
  for (const auto& [keyName, node] : root) {
    const std::string key(keyName.str());
    if (key != "types" && key != "resources") {
      *error = path + ": unknown key \"" + key + "\"" + Where(node) + "; the file holds [types] and [resources]";
      return LoadResult::Refused;
    }
    // Both sections are checked for their shape before anything is loaded from them.
    const toml::table* section = node.as_table();
    if (section == nullptr) {
      *error = path + ": \"" + key + "\" must be a table" + Where(node);
      return LoadResult::Refused;
    }
    for (const auto& [entryName, entry] : *section) {
      // The loops below dereference as_table() of every entry without a test and rely on this one.
      if (entry.as_table() == nullptr) {
        *error = path + ": [" + key + "] key \"" + std::string(entryName.str()) + "\"" + Where(entry) +
                 " must be a table";
        return LoadResult::Refused;
      }
    }
  }
  // Types first: a resource's keys are checked against its type's attributes.
  if (const toml::table* types = root["types"].as_table()) {
    for (const auto& [entryName, entry] : *types) {
      const std::string name(entryName.str());
      ResourceType type;
      const LoadResult loaded = LoadType(path, name, *entry.as_table(), programPath, &type, error);
      if (loaded != LoadResult::Loaded) {
        // Passed on as it is, since AgentMissing and Refused lead to different exit codes.
        return loaded;
      }
      config->types[name] = type;
    }
  }
  std::string secretStored;  // the name of a secret attribute given a value
  // A section that is absent gives null and is skipped, so a file without resources loads too.
  if (const toml::table* resources = root["resources"].as_table()) {
    for (const auto& [entryName, entry] : *resources) {
      const std::string name(entryName.str());
      Resource resource;
      if (!LoadResource(path, name, *entry.as_table(), config->types, &resource, error)) {
        return LoadResult::Refused;
      }
      // Looked for here and not in LoadResource, because the warning concerns the file as a whole;
      // at finds the type, which LoadResource has just checked.
      for (const TypeAttribute& attribute : config->types.at(resource.type).definition->attributes) {
        auto value = resource.values.find(attribute.name);
        // A secret that is set but empty gives nothing away and does not count. With several
        // secrets the last one found is named, so there is one warning at most.
        if (attribute.secret && value != resource.values.end() && !value->second.empty()) {
          secretStored = attribute.name;
        }
      }
      config->resources[name] = resource;
    }
  }
  // 0044 are the read bits of the group and of others; without a stored secret a readable file is
  // no matter. It stays a warning: the configuration is loaded all the same.
  if (!secretStored.empty() && (mode & 0044) != 0) {
    // For mode 0640 the shifts by 6, 3 and 0 give 6, 4 and 0, so the text is "0640" and the
    // warning says "group". Higher bits of the mode are left out.
    const std::string octal = {'0', OctalDigit(mode >> 6), OctalDigit(mode >> 3), OctalDigit(mode)};
    config->warnings.push_back(path + " holds " + secretStored + " and is readable by " +
                               ((mode & 0040) && (mode & 0004) ? "group and others" : (mode & 0040) ? "group" : "others") +
                               " (mode " + octal + "); make it mode 0600");
  }
  return LoadResult::Loaded;
}

}  // namespace kivoagent
