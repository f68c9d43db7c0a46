// Reading a resource type's file: every entry checked, so that the host can trust the attribute
// list it builds argument lists, config checks, reload diffs and help texts from.
#include "typefile.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <toml++/toml.h>

#include "textfile.h"

namespace kivoagent {

namespace {

// The text begins with a space so that it can be pasted straight after a key. A line of 0 marks a
// node with no known position, and then nothing is added.
std::string Line(const toml::node& node) {
  const toml::source_region& source = node.source();
  return source.begin.line == 0 ? std::string() : " (line " + std::to_string(source.begin.line) + ")";
}

// A string entry; `required` ones must be present.
bool ReadString(const toml::table& table, const char* key, bool required, std::string* value, std::string* why) {
  // An absent optional entry succeeds without touching *value, so the caller's default stays.
  const toml::node* node = table.get(key);
  if (node == nullptr) {
    if (required) *why = "lacks \"" + std::string(key) + "\"";
    return !required;
  }
  // Nothing is converted: default = 5 is refused even for an integer attribute, which has to write
  // default = "5".
  if (node->as_string() == nullptr) {
    *why = "\"" + std::string(key) + "\"" + Line(*node) + " must be a string";
    return false;
  }
  *value = node->as_string()->get();
  return true;
}

bool ReadFlag(const toml::table& table, const char* key, bool* value, std::string* why) {
  const toml::node* node = table.get(key);
  if (node == nullptr) {
    return true;  // an absent flag is false
  }
  if (node->as_boolean() == nullptr) {
    *why = "\"" + std::string(key) + "\"" + Line(*node) + " must be true or false";
    return false;
  }
  *value = node->as_boolean()->get();
  return true;
}

// Fills *attribute entry by entry, then checks the values against each other. On failure it may be
// left half filled, so the caller must discard it.
bool ReadAttribute(const toml::table& table, TypeAttribute* attribute, std::string* why) {
  std::string kind;
  if (!ReadString(table, "name", true, &attribute->name, why) || !ReadString(table, "kind", true, &kind, why) ||
      !ReadString(table, "default", false, &attribute->defaultValue, why) ||
      !ReadString(table, "short", false, &attribute->shortText, why) ||
      !ReadString(table, "long", false, &attribute->longText, why) ||
      !ReadFlag(table, "required", &attribute->required, why) || !ReadFlag(table, "unique", &attribute->unique, why) ||
      !ReadFlag(table, "host", &attribute->host, why) || !ReadFlag(table, "secret", &attribute->secret, why) ||
      !ReadFlag(table, "reloadable", &attribute->reloadable, why) ||
      !ReadString(table, "unique_group", false, &attribute->uniqueGroup, why)) {
    return false;
  }
  // ReadString demands that the key is present, but lets name = "" through.
  if (attribute->name.empty()) {
    *why = "has an empty name";
    return false;
  }
  if (kind != "string" && kind != "integer") {
    *why = "\"" + attribute->name + "\" has kind \"" + kind + "\"; the kinds are string and integer";
    return false;
  }
  // Set before the options and the default are checked, because CheckAttributeValue reads it to
  // choose its rules.
  attribute->integer = kind == "integer";
  // A missing default becomes "0". An explicit default = "" is kept, and fails the final check
  // below as not an integer.
  if (attribute->integer && table.get("default") == nullptr) {
    attribute->defaultValue = "0";
  }
  if (const toml::node* options = table.get("options")) {
    const toml::array* list = options->as_array();
    for (size_t i = 0; list != nullptr && i < list->size(); ++i) {
      const toml::node& option = *list->get(i);
      // A bad element sets the list to null, so that it ends in the same error as an entry that is
      // no array at all.
      if (option.as_string() == nullptr || !CheckAttributeValue(*attribute, option.as_string()->get()).empty()) {
        list = nullptr;
        break;
      }
      attribute->options.push_back(option.as_string()->get());
    }
    if (list == nullptr || attribute->options.empty()) {
      *why = "\"" + attribute->name + "\" has \"options\"" + Line(*options) + " that are not a list of its values";
      return false;
    }
    // An empty default passes, so a string attribute may offer options without preselecting one.
    // An integer attribute with options "1" and "2" and no default is refused, because its implied
    // "0" is not among them.
    if (!attribute->defaultValue.empty() &&
        std::find(attribute->options.begin(), attribute->options.end(), attribute->defaultValue) ==
            attribute->options.end()) {
      *why = "\"" + attribute->name + "\" has a default that is not among its options";
      return false;
    }
  }
  const std::string problem = CheckAttributeValue(*attribute, attribute->defaultValue);
  if (!problem.empty()) {
    *why = "\"" + attribute->name + "\" has a default that " + problem;
    return false;
  }
  return true;
}

// Unlike an attribute's default, a timeout's is mandatory and a TOML integer. The bounds 1 to
// INT32_MAX make the later cast to 32 bits lossless; 0 and 30.5 are both refused.
bool ReadTimeout(const toml::table& table, TypeTimeout* timeout, std::string* why) {
  if (!ReadString(table, "name", true, &timeout->name, why) ||
      !ReadString(table, "short", false, &timeout->shortText, why)) {
    return false;
  }
  const toml::node* seconds = table.get("default");
  if (seconds == nullptr || seconds->as_integer() == nullptr || seconds->as_integer()->get() < 1 ||
      seconds->as_integer()->get() > INT32_MAX) {
    *why = "\"" + timeout->name + "\" needs a \"default\" of a positive number of seconds";
    return false;
  }
  timeout->defaultSeconds = static_cast<int32_t>(seconds->as_integer()->get());
  return true;
}

// Each line of a text, wrapped at the given width and indented.
std::string Wrapped(const std::string& text, size_t indent, size_t width) {
  // Words are packed greedily, and line breaks in the text count as plain white space, so
  // paragraphs run together. The width includes the indent: 6 and 78 leave 72 bytes for words.
  std::string out;
  std::string line;
  size_t start = 0;
  while (start < text.size()) {
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    size_t end = start;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    // No word is left, just trailing white space; without this an empty word would be added.
    if (end == start) break;
    const std::string word = text.substr(start, end - start);
    // The 1 is the space before the word. The test for an empty line lets a word longer than the
    // width stand on a line of its own, uncut.
    if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
      out += std::string(indent, ' ') + line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    start = end;
  }
  if (!line.empty()) out += std::string(indent, ' ') + line + "\n";
  return out;
}

// Text for roff: a backslash is written as \e, and a line may not start with a dot or an apostrophe.
std::string Roff(const std::string& text) {
  std::string out;
  for (char character : text) {
    if (character == '\\') {
      out += "\\e";
    } else if (character == '-') {
      // A bare hyphen may be typeset as a hyphen character; the escaped form gives a minus sign,
      // which can be copied into a command or configuration.
      out += "\\-";
    } else if (character == '\n') {
      // Joining the lines leaves a single line start, so the check after the loop needs to look at
      // the first character alone.
      out += ' ';
    } else {
      out += character;
    }
  }
  // \& prints nothing but keeps the dot or apostrophe from being taken as a request: ".conf"
  // becomes "\&.conf".
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

}  // namespace

// The pointer refers into the attributes vector, so it must not be used after that vector changes
// or the definition is gone. Null means no attribute has exactly this name, case included.
const TypeAttribute* TypeDefinition::Attribute(const std::string& attribute) const {
  for (const TypeAttribute& candidate : attributes) {
    if (candidate.name == attribute) return &candidate;
  }
  return nullptr;
}

const TypeTimeout* TypeDefinition::Timeout(const std::string& timeout) const {
  for (const TypeTimeout& candidate : timeouts) {
    if (candidate.name == timeout) return &candidate;
  }
  return nullptr;
}

// Reads, parses and then checks, stopping at the first problem. *type keeps its old content when
// reading or parsing fails, but is reset after that, so a later failure leaves it partly filled.
bool ReadTypeFile(const std::string& path, TypeDefinition* type, std::string* error) {
  std::string text;
  std::string why;
  if (!ReadTextFile(path, &text, &why)) {
    *error = "the type file " + path + " " + why;
    return false;
  }
  toml::table root;
  try {
    root = toml::parse(text, path);
  } catch (const toml::parse_error& failure) {
    *error = path + ": " + std::string(failure.description()) + " (line " +
             std::to_string(failure.source().begin.line) + ")";
    return false;
  }
  *type = TypeDefinition();
  type->path = path;
  if (!ReadString(root, "name", true, &type->name, &why) || !ReadString(root, "version", false, &type->version, &why) ||
      !ReadString(root, "short", false, &type->shortText, &why) ||
      !ReadString(root, "long", false, &type->longText, &why)) {
    *error = path + ": the type " + why;
    return false;
  }
  // Shared by both lists, so a timeout cannot take the name of an attribute either.
  std::set<std::string> names;
  // Reads one list of entries with the given reader; the element type of the target list decides
  // which struct is filled. A missing key is accepted and leaves the list empty.
  auto entries = [&](const char* key, auto read, auto& list) {
    const toml::node* node = root.get(key);
    if (node == nullptr) return true;
    const toml::array* array = node->as_array();
    if (array == nullptr) {
      *error = path + ": \"" + key + "\"" + Line(*node) + " must be a list of [[" + key + "]] entries";
      return false;
    }
    for (const toml::node& element : *array) {
      const toml::table* table = element.as_table();
      // A fresh entry each time, so keys left out get the struct's defaults and not the previous
      // entry's values.
      typename std::decay_t<decltype(list)>::value_type entry;
      if (table == nullptr || !read(*table, &entry, &why)) {
        *error = path + ": [[" + key + "]]" + Line(element) + " " + (table == nullptr ? "must be a table" : why);
        return false;
      }
      if (!names.insert(entry.name).second) {
        *error = path + ": [[" + key + "]]" + Line(element) + " \"" + entry.name + "\" is defined twice";
        return false;
      }
      // Appending keeps the order of the file, which thereby becomes the agent's argument order.
      // Reordering entries in the file changes what the agent receives.
      list.push_back(entry);
    }
    return true;
  };
  if (!entries("attribute", ReadAttribute, type->attributes) || !entries("timeout", ReadTimeout, type->timeouts)) {
    return false;
  }
  if (const toml::node* advised = root.get("advised_timeouts")) {
    if (advised->as_table() == nullptr) {
      *error = path + ": \"advised_timeouts\"" + Line(*advised) + " must be a table of actions and seconds";
      return false;
    }
    // Action names are taken as they come; the seconds alone are checked, within the same bounds
    // as a timeout's default.
    for (const auto& [action, seconds] : *advised->as_table()) {
      if (seconds.as_integer() == nullptr || seconds.as_integer()->get() < 1 ||
          seconds.as_integer()->get() > INT32_MAX) {
        *error = path + ": advised_timeouts." + std::string(action.str()) + Line(seconds) +
                 " must be a positive number of seconds";
        return false;
      }
      type->advisedTimeouts[std::string(action.str())] = static_cast<int32_t>(seconds.as_integer()->get());
    }
  }
  // Catches a missing "attribute" key as well as an empty list, both of which the reader above
  // accepts. Timeouts may be absent.
  if (type->attributes.empty()) {
    *error = path + ": the type has no [[attribute]] entries";
    return false;
  }
  return true;
}

std::string AgentLibraryName(const std::string& typeName) {
  std::string lower;
  // The cast matters: std::tolower is undefined for negative values, which a plain char can hold
  // for non-ASCII bytes.
  for (char character : typeName) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
  return "lib" + lower + ".so";
}

std::string TypeFileName(const std::string& typeName) {
  const std::string library = AgentLibraryName(typeName);
  // Drops "lib" and ".so", 3 characters each: "libwebspheremq.so" has 17, so 11 are kept, giving
  // "webspheremq.type.toml". A change to the form of the library name must be matched here.
  return library.substr(3, library.size() - 6) + ".type.toml";
}

std::string TypeFileBeside(const std::string& agentPath, const std::string& typeName) {
  namespace fs = std::filesystem;
  std::error_code failed;
  // The error_code overload reports failure without throwing. If the path cannot be resolved, for
  // example because the library does not exist, the path is used as given.
  fs::path library = fs::canonical(agentPath, failed);
  if (failed) {
    library = fs::path(agentPath);
  }
  return (library.parent_path() / TypeFileName(typeName)).string();
}

std::string CheckAttributeValue(const TypeAttribute& attribute, const std::string& text) {
  // Applies to both kinds: a C string ends at its first NUL, so the rest of such a value would be
  // lost.
  if (text.find('\0') != std::string::npos) {
    return "holds a NUL character";
  }
  if (!attribute.integer) {
    return std::string();
  }
  // Decimal digits with an optional sign, nothing around them, within 32 bits.
  size_t digits = text.size() > 0 && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  // False for an empty text and for a lone sign: "-" gives digits 1 and size 1.
  bool decimal = digits < text.size();
  for (size_t i = digits; i < text.size(); ++i) {
    decimal = decimal && std::isdigit(static_cast<unsigned char>(text[i]));
  }
  if (!decimal) {
    return "is not an integer";
  }
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would be
  // mistaken for a new one.
  errno = 0;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  // Two limits are tested: 2147483648 fits a long long but exceeds INT32_MAX, while a number too
  // long for 64 bits is reported through ERANGE.
  if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
    return "is out of range (32 bits)";
  }
  return std::string();
}

std::string DescribeType(const TypeDefinition& type, bool withLongTexts) {
  std::string out = type.name + (type.version.empty() ? "" : " " + type.version) + ": " + type.shortText + "\n";
  if (withLongTexts && !type.longText.empty()) out += Wrapped(type.longText, 2, 78);
  out += "\nAttributes, in the agent's argument order:\n";
  for (const TypeAttribute& attribute : type.attributes) {
    std::string facts = attribute.integer ? "integer" : "string";
    // An empty default is left out; after ReadTypeFile that can occur for string attributes alone.
    if (!attribute.defaultValue.empty()) facts += ", default " + attribute.defaultValue;
    if (attribute.required) facts += ", required";
    if (attribute.unique) facts += ", unique";
    if (!attribute.uniqueGroup.empty()) facts += ", unique in group " + attribute.uniqueGroup;
    // Attributes kept by the host are listed here, because they hold a place in the argument
    // order; ManualAttributeTable skips them.
    if (attribute.host) facts += ", kept by the host";
    out += "  " + attribute.name + " (" + facts + ")\n";
    out += Wrapped(attribute.shortText, 6, 78);
    if (withLongTexts) out += Wrapped(attribute.longText, 6, 78);
  }
  out += "\nTimeouts, in seconds (keys of [types." + type.name + "]):\n";
  for (const TypeTimeout& timeout : type.timeouts) {
    out += "  " + timeout.name + " (default " + std::to_string(timeout.defaultSeconds) + ")\n";
    out += Wrapped(timeout.shortText, 6, 78);
  }
  return out;
}

std::string ManualAttributeTable(const TypeDefinition& type) {
  std::string out;
  for (const TypeAttribute& attribute : type.attributes) {
    if (attribute.host) continue;  // never configured
    std::string facts = attribute.integer ? "integer" : "string";
    if (!attribute.defaultValue.empty()) facts += ", default " + attribute.defaultValue;
    if (attribute.required) facts += ", required";
    // .TP starts a tagged paragraph, and .BR sets its arguments in bold and roman by turns without
    // a space between them. Hence the space inside the quotes: a required integer Port gives Port
    // in bold, then " (integer, default 0, required)".
    out += ".TP\n.BR " + attribute.name + " \" (" + Roff(facts) + ")\"\n" + Roff(attribute.longText) + "\n";
  }
  for (const TypeTimeout& timeout : type.timeouts) {
    out += ".TP\n.BR " + timeout.name + " \" (type, seconds, default " + std::to_string(timeout.defaultSeconds) +
           ")\"\n" + Roff(timeout.shortText) + "\n";
  }
  return out;
}

}  // namespace kivoagent
