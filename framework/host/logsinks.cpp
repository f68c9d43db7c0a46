// The host's log lines: text for people, JSON lines for machines.
#include "logsinks.h"

#include <ctime>

namespace kivoagent {

namespace {

// Keeps a record on one line: line feeds, carriage returns and tabs are shown escaped.
std::string OneLine(const std::string& text) {
  std::string line;
  line.reserve(text.size());
  for (char character : text) {
    switch (character) {
      case '\n':
        line += "\\n";
        break;
      case '\r':
        line += "\\r";
        break;
      case '\t':
        line += "\\t";
        break;
      default:
        line += character;
    }
  }
  return line;
}

std::string JsonString(const std::string& text) {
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

}  // namespace

std::string IsoTimestamp(uint64_t milliseconds) {
  const time_t seconds = static_cast<time_t>(milliseconds / 1000);
  struct tm utc;
  gmtime_r(&seconds, &utc);
  char text[96];
  snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", utc.tm_year + 1900, utc.tm_mon + 1,
           utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<unsigned>(milliseconds % 1000));
  return text;
}

std::string FormatText(const kivoagfw::LogRecord& record) {
  std::string line = IsoTimestamp(record.timestampMs) + " [" + (record.resource.empty() ? "-" : record.resource) + "] ";
  if (record.kind == kivoagfw::RecordKind::Message) {
    const char* severity = record.severity == 1 ? "FAILURE" : record.severity == 2 ? "WARNING"
                           : record.severity == 4 ? "NOTICE" : "SEVERITY";
    line += std::string(severity) + "(" + std::to_string(record.severity) + ") " + std::to_string(record.messageId);
  } else {
    line += (record.tag == 20 ? "DUMP" : record.tag == 19 ? "TRACE" : "DEBUG");
    line += "(" + std::to_string(record.tag) + ")";
  }
  line += " " + record.function + " " + record.file + ":" + std::to_string(record.line) + ": " +
          OneLine(record.text);
  return line;
}

std::string FormatJson(const kivoagfw::LogRecord& record) {
  const bool message = record.kind == kivoagfw::RecordKind::Message;
  std::string line = "{\"ts\":" + JsonString(IsoTimestamp(record.timestampMs));
  line += ",\"resource\":" + JsonString(record.resource);
  line += ",\"kind\":" + JsonString(message ? "msg" : "debug");
  if (message) {
    line += ",\"severity\":" + std::to_string(record.severity);
    line += ",\"id\":" + std::to_string(record.messageId);
  } else {
    line += ",\"tag\":" + std::to_string(record.tag);
    line += ",\"flags\":" + std::to_string(record.flags);
  }
  line += ",\"category\":" + std::to_string(record.category);
  line += ",\"function\":" + JsonString(record.function);
  line += ",\"file\":" + JsonString(record.file);
  line += ",\"line\":" + std::to_string(record.line);
  line += ",\"text\":" + JsonString(record.text) + "}";
  return line;
}

StreamSink::StreamSink(FILE* stream, bool ownsStream, LogFormat format, bool includeTrace)
    : stream_(stream), ownsStream_(ownsStream), format_(format), includeTrace_(includeTrace) {}

StreamSink::~StreamSink() {
  if (ownsStream_ && stream_ != nullptr) {
    fclose(stream_);
  }
}

void StreamSink::Write(const kivoagfw::LogRecord& record) {
  if (record.kind == kivoagfw::RecordKind::Debug && record.tag == 19 && !includeTrace_) {
    return;
  }
  const std::string line = (format_ == LogFormat::Json ? FormatJson(record) : FormatText(record)) + "\n";
  std::lock_guard<std::mutex> lock(mutex_);
  fwrite(line.data(), 1, line.size(), stream_);
  fflush(stream_);
}

}  // namespace kivoagent
