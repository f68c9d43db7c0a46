// A small JSON reader and writer for the host's own files: the state file it keeps for other
// tools, and the JSON-lines log that the demo reads back while the engine runs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivoagent {

// A JSON text as a quoted string: quotes, backslashes and control characters escaped, UTF-8 as
// it stands.
std::string JsonQuote(const std::string& text);

// One parsed JSON value. Numbers are kept as doubles and, when they are whole, as integers too.
struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  int64_t integer = 0;
  std::string text;
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue> members;

  bool IsNull() const { return kind == Kind::Null; }
  // The member of an object, or nothing when it is absent or this is not an object.
  const JsonValue* Get(const std::string& name) const;
  // A member's value, or the fallback when it is absent or of another kind.
  std::string String(const std::string& name, const std::string& fallback = "") const;
  int64_t Integer(const std::string& name, int64_t fallback = 0) const;
};

// Parses one complete JSON text; nothing, with the reason in *error, when it is not one.
std::optional<JsonValue> ParseJson(const std::string& text, std::string* error = nullptr);

}  // namespace kivoagent
