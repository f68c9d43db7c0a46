// The host's log lines: text for people, JSON lines for machines.
#include "logsinks.h"

#include <ctime>

#include "json.h"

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
  std::string line = "{\"ts\":" + JsonQuote(IsoTimestamp(record.timestampMs));
  line += ",\"resource\":" + JsonQuote(record.resource);
  line += ",\"kind\":" + JsonQuote(message ? "msg" : "debug");
  if (message) {
    line += ",\"severity\":" + std::to_string(record.severity);
    line += ",\"id\":" + std::to_string(record.messageId);
  } else {
    line += ",\"tag\":" + std::to_string(record.tag);
    line += ",\"flags\":" + std::to_string(record.flags);
  }
  line += ",\"category\":" + std::to_string(record.category);
  line += ",\"function\":" + JsonQuote(record.function);
  line += ",\"file\":" + JsonQuote(record.file);
  line += ",\"line\":" + std::to_string(record.line);
  line += ",\"text\":" + JsonQuote(record.text) + "}";
  return line;
}

std::optional<kivoagfw::LogRecord> ParseJsonRecord(const std::string& line) {
  std::optional<JsonValue> value = ParseJson(line);
  if (!value || value->kind != JsonValue::Kind::Object) {
    return std::nullopt;
  }
  kivoagfw::LogRecord record;
  const std::string stamp = value->String("ts");
  struct tm utc = {};
  unsigned milliseconds = 0;
  if (sscanf(stamp.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3uZ", &utc.tm_year, &utc.tm_mon, &utc.tm_mday, &utc.tm_hour,
             &utc.tm_min, &utc.tm_sec, &milliseconds) != 7) {
    return std::nullopt;
  }
  utc.tm_year -= 1900;
  utc.tm_mon -= 1;
  record.timestampMs = static_cast<uint64_t>(timegm(&utc)) * 1000 + milliseconds;
  record.resource = value->String("resource");
  const std::string kind = value->String("kind");
  if (kind == "msg") {
    record.kind = kivoagfw::RecordKind::Message;
    record.severity = static_cast<int>(value->Integer("severity"));
    record.messageId = static_cast<int>(value->Integer("id"));
  } else if (kind == "debug") {
    record.kind = kivoagfw::RecordKind::Debug;
    record.tag = static_cast<int>(value->Integer("tag"));
    record.flags = static_cast<unsigned>(value->Integer("flags"));
  } else {
    return std::nullopt;
  }
  record.category = static_cast<int>(value->Integer("category"));
  record.function = value->String("function");
  record.file = value->String("file");
  record.line = static_cast<int>(value->Integer("line"));
  record.text = value->String("text");
  return record;
}

LineSink::LineSink(std::function<void(const std::string&)> writer, LogFormat format, bool includeTrace)
    : writer_(std::move(writer)), format_(format), includeTrace_(includeTrace) {}

void LineSink::Write(const kivoagfw::LogRecord& record) {
  if (record.kind == kivoagfw::RecordKind::Debug && record.tag == 19 && !includeTrace_) {
    return;
  }
  writer_(format_ == LogFormat::Json ? FormatJson(record) : FormatText(record));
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
