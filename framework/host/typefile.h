// A resource type as data: the type file shipped beside an agent library names the type, its
// attributes in argument-list order with their kinds and defaults, its timeouts, and the timeouts
// it advises a cluster to give its actions.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kivoagent {

struct TypeAttribute {
  std::string name;
  bool integer = false;      // kind "integer": decimal text within 32 bits
  std::string defaultValue;  // passed when the configuration gives none
  bool required = false;     // a resource cannot be brought online without it
  bool unique = false;       // no two resources may share the value
  bool host = false;         // kept by the host, never configured
  bool secret = false;       // never shown, in any form
  bool reloadable = false;   // a change takes effect at the next action, without a restart
  std::string uniqueGroup;   // no two resources may share the values of every attribute of the group
  std::vector<std::string> options;  // the values a user chooses from; empty: any value of the kind
  std::string shortText;
  std::string longText;
};

struct TypeTimeout {
  std::string name;
  int32_t defaultSeconds = 0;
  std::string shortText;
};

struct TypeDefinition {
  std::string path;  // the file it was read from
  std::string name;
  std::string version;
  std::string shortText;
  std::string longText;
  std::vector<TypeAttribute> attributes;  // in the agent's argument order
  std::vector<TypeTimeout> timeouts;
  // The timeouts advised to a cluster for its actions (start, stop, monitor), in seconds.
  std::map<std::string, int32_t> advisedTimeouts;

  const TypeAttribute* Attribute(const std::string& attribute) const;
  const TypeTimeout* Timeout(const std::string& timeout) const;
};

// Reads and checks a type file; on failure *error names the file, the entry and what is wrong.
bool ReadTypeFile(const std::string& path, TypeDefinition* type, std::string* error);

// The agent library of a type and its type file, by the type's name: "WebSphereMQ" is
// libwebspheremq.so with webspheremq.type.toml beside it.
std::string AgentLibraryName(const std::string& typeName);
std::string TypeFileName(const std::string& typeName);
// The type file beside an agent library; a link to the library is followed to the real file.
std::string TypeFileBeside(const std::string& agentPath, const std::string& typeName);

// Empty when the text is a valid value of the attribute; otherwise what is wrong with it.
std::string CheckAttributeValue(const TypeAttribute& attribute, const std::string& text);

// Help texts: the type with its attributes and timeouts (their long descriptions too when
// asked), and the attribute table of the manual page in roff.
std::string DescribeType(const TypeDefinition& type, bool withLongTexts);
std::string ManualAttributeTable(const TypeDefinition& type);

}  // namespace kivoagent
