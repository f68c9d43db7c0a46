// The host's JSON reader and writer: strict enough to refuse a torn or malformed line, small
// enough to need nothing beyond the standard library.
#include "json.h"

#include <cmath>
#include <cstdlib>

namespace kivoagent {

// Writes strings as JSON and reads JSON text into a tree of JsonValue. JsonQuote is the writing
// half; its bytes are unsigned so that UTF-8 bytes above 0x7F don't count as control characters.
// For reading, ParseJson gives the text to a Parser, whose Document calls Value, and Value picks a
// method by the first character and calls itself for array items and object members. These methods
// share one position in the text and one error, and the first failure ends the whole parse. The
// getters then look up members of the finished tree.
std::string JsonQuote(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string quoted = "\"";
  for (unsigned char character : text) {
    switch (character) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      default:
        if (character < 0x20 || character == 0x7F) {
          quoted += "\\u00";
          quoted += kHex[character >> 4];
          quoted += kHex[character & 0xF];
        } else {
          quoted += static_cast<char>(character);  // UTF-8 passes as it is
        }
    }
  }
  return quoted + "\"";
}

// The pointer leads into this value's own member map, so it is good only as long as this value
// lives and that member isn't removed.
const JsonValue* JsonValue::Get(const std::string& name) const {
  if (kind != Kind::Object) {
    return nullptr;
  }
  auto found = members.find(name);
  return found == members.end() ? nullptr : &found->second;
}

// The kind is checked as well as the name: a member holding the number 5 gives the fallback here,
// not "5".
std::string JsonValue::String(const std::string& name, const std::string& fallback) const {
  const JsonValue* value = Get(name);
  return value != nullptr && value->kind == Kind::String ? value->text : fallback;
}

// A number written with a fraction is cut toward zero: 1.5 gives 1. A number inside quotes is a
// string and gives the fallback.
int64_t JsonValue::Integer(const std::string& name, int64_t fallback) const {
  const JsonValue* value = Get(name);
  return value != nullptr && value->kind == Kind::Number ? value->integer : fallback;
}

namespace {

// A recursive descent parser. Each method starts at position_ and, when it succeeds, leaves
// position_ just after what it read; when it fails it returns false and the reason is in error_.
// An instance serves one text, since neither field is ever reset.
class Parser {
 public:
  explicit Parser(const std::string& text) : text_(text) {}

  // Value skips the blanks in front, so only those behind are skipped here. Anything left over
  // refuses the text: "{} x" fails at offset 3.
  bool Document(JsonValue* value, std::string* error) {
    if (!Value(value, 0)) {
      *error = error_ + " at offset " + std::to_string(position_);
      return false;
    }
    Blanks();
    if (position_ != text_.size()) {
      *error = "unexpected text after the value at offset " + std::to_string(position_);
      return false;
    }
    return true;
  }

 private:
  // Deep nesting is refused rather than allowed to exhaust the stack.
  static const int kDeepest = 64;

  void Blanks() {
    while (position_ < text_.size() &&
           (text_[position_] == ' ' || text_[position_] == '\t' || text_[position_] == '\n' ||
            text_[position_] == '\r')) {
      ++position_;
    }
  }

  // Keeps the first reason, which is the one nearest the cause, and returns false so that callers
  // can write "return Fail(...)".
  bool Fail(const std::string& why) {
    if (error_.empty()) {
      error_ = why;
    }
    return false;
  }

  // compare stops at the end of the text, so a cut-off "tru" simply doesn't match. What follows
  // the word isn't looked at here: in "truex" the x is refused by the caller as unexpected text.
  bool Literal(const char* word) {
    const std::string expected(word);
    if (text_.compare(position_, expected.size(), expected) != 0) {
      return Fail("unknown literal");
    }
    position_ += expected.size();
    return true;
  }

  // Writes one code point as one to four bytes, six bits in each byte after the first. U+20AC
  // takes the three-byte branch: 0x20AC >> 12 is 2, giving E2, and the lower two groups give 82
  // and AC.
  static void AppendUtf8(uint32_t code, std::string* out) {
    if (code < 0x80) {
      out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (code >> 6)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (code >> 12)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (code >> 18)));
      out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  // Expects position_ just after the u and reads exactly four digits of either case: "00e9" gives
  // 0xE9. The length is checked once up front, so the loop can index without a check.
  bool Hex4(uint32_t* code) {
    if (position_ + 4 > text_.size()) {
      return Fail("short \\u escape");
    }
    *code = 0;
    for (int i = 0; i < 4; ++i) {
      const char digit = text_[position_++];
      *code <<= 4;
      if (digit >= '0' && digit <= '9') {
        *code |= static_cast<uint32_t>(digit - '0');
      } else if (digit >= 'a' && digit <= 'f') {
        *code |= static_cast<uint32_t>(digit - 'a' + 10);
      } else if (digit >= 'A' && digit <= 'F') {
        *code |= static_cast<uint32_t>(digit - 'A' + 10);
      } else {
        return Fail("bad \\u escape");
      }
    }
    return true;
  }

  // Must be called with position_ on the opening quote, which is skipped unchecked; Value and the
  // member name check both see to that. It appends to *out, so callers pass an empty string.
  bool StringBody(std::string* out) {
    ++position_;  // the opening quote
    while (position_ < text_.size()) {
      const unsigned char character = static_cast<unsigned char>(text_[position_++]);
      if (character == '"') {
        return true;
      }
      // Control characters have to be escaped inside a JSON string. A raw line feed is thus
      // refused, which keeps a string from running on into the next line of a log.
      if (character < 0x20) {
        return Fail("control character in a string");
      }
      if (character != '\\') {
        out->push_back(static_cast<char>(character));
        continue;
      }
      if (position_ >= text_.size()) {
        // A backslash was the last character. This leaves the while loop, and the string is
        // reported as unterminated.
        break;
      }
      const char escape = text_[position_++];
      switch (escape) {
        case '"':
        case '\\':
        case '/':
          out->push_back(escape);
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          uint32_t code = 0;
          if (!Hex4(&code)) {
            return false;
          }
          if (code >= 0xD800 && code < 0xDC00 && text_.compare(position_, 2, "\\u") == 0) {
            position_ += 2;
            uint32_t low = 0;
            if (!Hex4(&low)) {
              return false;
            }
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(code, out);
          break;
        }
        default:
          return Fail("unknown escape in a string");
      }
    }
    return Fail("unterminated string");
  }

  // Collects the run of characters that can occur in a number, then lets strtod judge the order.
  // "1-2" is collected whole, but strtod stops at the second sign, so it is refused. As Value's
  // default case this also meets stray characters: "x" has no digits and fails as a bad number.
  bool Number(JsonValue* value) {
    const size_t begin = position_;
    if (position_ < text_.size() && text_[position_] == '-') {
      ++position_;
    }
    bool digits = false;
    bool whole = true;
    while (position_ < text_.size()) {
      const char character = text_[position_];
      if (character >= '0' && character <= '9') {
        digits = true;
      } else if (character == '.' || character == 'e' || character == 'E' || character == '+' ||
                 character == '-') {
        whole = false;
      } else {
        break;
      }
      ++position_;
    }
    if (!digits) {
      return Fail("bad number");
    }
    const std::string number = text_.substr(begin, position_ - begin);
    char* end = nullptr;
    value->kind = JsonValue::Kind::Number;
    value->number = std::strtod(number.c_str(), &end);
    // isfinite refuses numbers too large for a double, such as 1e999, which strtod returns as
    // infinity.
    if (end == nullptr || *end != '\0' || !std::isfinite(value->number)) {
      return Fail("bad number");
    }
    // Whole numbers are read again from the text, because a double is exact only up to 2^53:
    // 9007199254740993 would come back as 9007199254740992.
    value->integer = whole ? std::strtoll(number.c_str(), nullptr, 10) : static_cast<int64_t>(value->number);
    return true;
  }

  bool Value(JsonValue* value, int depth) {
    // The outermost value has depth 0 and each array or object adds one, so a value at depth 64 is
    // still read and one at 65 is refused.
    if (depth > kDeepest) {
      return Fail("nested too deeply");
    }
    Blanks();
    if (position_ >= text_.size()) {
      return Fail("unexpected end of text");
    }
    const char character = text_[position_];
    switch (character) {
      case 'n':
        value->kind = JsonValue::Kind::Null;
        return Literal("null");
      case 't':
        value->kind = JsonValue::Kind::Bool;
        value->boolean = true;
        return Literal("true");
      case 'f':
        value->kind = JsonValue::Kind::Bool;
        value->boolean = false;
        return Literal("false");
      case '"':
        value->kind = JsonValue::Kind::String;
        return StringBody(&value->text);
      case '[': {
        value->kind = JsonValue::Kind::Array;
        ++position_;
        Blanks();
        // The empty array is handled before the loop, because the loop always wants an item. For
        // the same reason "[1,]" is refused: after the comma, Value meets the bracket and fails.
        if (position_ < text_.size() && text_[position_] == ']') {
          ++position_;
          return true;
        }
        for (;;) {
          JsonValue item;
          if (!Value(&item, depth + 1)) {
            return false;
          }
          value->items.push_back(std::move(item));
          Blanks();
          if (position_ < text_.size() && text_[position_] == ',') {
            ++position_;
            continue;
          }
          if (position_ < text_.size() && text_[position_] == ']') {
            ++position_;
            return true;
          }
          return Fail("expected , or ] in an array");
        }
      }
      case '{': {
        value->kind = JsonValue::Kind::Object;
        ++position_;
        Blanks();
        if (position_ < text_.size() && text_[position_] == '}') {
          ++position_;
          return true;
        }
        for (;;) {
          Blanks();
          // Also reached after a comma, so a trailing comma as in {"a":1,} is refused here.
          if (position_ >= text_.size() || text_[position_] != '"') {
            return Fail("expected a member name");
          }
          std::string name;
          if (!StringBody(&name)) {
            return false;
          }
          Blanks();
          if (position_ >= text_.size() || text_[position_] != ':') {
            return Fail("expected : after a member name");
          }
          ++position_;
          JsonValue member;
          if (!Value(&member, depth + 1)) {
            return false;
          }
          // A repeated name replaces the earlier member: {"a":1,"a":2} leaves 2.
          value->members[name] = std::move(member);
          Blanks();
          if (position_ < text_.size() && text_[position_] == ',') {
            ++position_;
            continue;
          }
          if (position_ < text_.size() && text_[position_] == '}') {
            ++position_;
            return true;
          }
          return Fail("expected , or } in an object");
        }
      }
      default:
        return Number(value);
    }
  }

  // A reference, not a copy: the text must outlive the parser, as it does in ParseJson.
  const std::string& text_;
  size_t position_ = 0;
  std::string error_;
};

}  // namespace

std::optional<JsonValue> ParseJson(const std::string& text, std::string* error) {
  JsonValue value;
  std::string why;
  Parser parser(text);
  // The reason goes to a local string first, since Document writes through its pointer unchecked
  // and the caller's may be null. A half-filled value is dropped on failure.
  if (!parser.Document(&value, &why)) {
    if (error != nullptr) {
      *error = why;
    }
    return std::nullopt;
  }
  return value;
}

}  // namespace kivoagent
