// The host's log lines: text for people, JSON lines for machines.
#include "logsinks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "kivoagfw.h"
#include "json.h"
#include "safe_open.h"

namespace kivoagent {

// Keeps a field of a record on one line and free of terminal controls, so that no text of a
// resource (its name, a program's output) can end a record early, forge another one or drive the
// terminal the log is read on: line feeds, carriage returns and tabs are shown as \n, \r and \t,
// every other control character (C0, DEL, and C1 in its UTF-8 form) as \xHH.
std::string EscapeControls(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string line;
  line.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because with a signed char the bytes from 0x80 up would be negative and pass the
    // test for less than 0x20, which would escape all UTF-8 text.
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      line += "\\n";
    } else if (byte == '\r') {
      line += "\\r";
    } else if (byte == '\t') {
      line += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      // The two halves of the byte pick the digits: escape, 0x1b, gives 1 and b and is shown as
      // \x1b.
      line += "\\x";
      line += kHex[byte >> 4];
      line += kHex[byte & 0xf];
    } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080..U+009F: shown as its two bytes, each escaped.
      const unsigned char next = static_cast<unsigned char>(text[++i]);
      // The increment above has consumed the second byte, so the loop does not meet it again.
      // U+009B, the bytes c2 9b, is shown as \xc2\x9b.
      line += "\\xc2\\x";
      line += kHex[next >> 4];
      line += kHex[next & 0xf];
    } else {
      // UTF-8 text passes unchanged, also after a 0xc2 whose next byte lies above 0x9f, such as
      // U+00A9 (c2 a9). A backslash passes as it is too, so the result is for reading and cannot
      // be decoded back reliably.
      line += static_cast<char>(byte);
    }
  }
  return line;
}

// Always UTC with three digits of milliseconds, the form ParseJsonRecord reads back: 1500 gives
// 1970-01-01T00:00:01.500Z. gmtime_r fills a local struct, so threads can format at the same time.
std::string IsoTimestamp(uint64_t milliseconds) {
  const time_t seconds = static_cast<time_t>(milliseconds / 1000);
  struct tm utc;
  gmtime_r(&seconds, &utc);
  char text[96];
  snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", utc.tm_year + 1900, utc.tm_mon + 1,
           utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<unsigned>(milliseconds % 1000));
  return text;
}

// Gives one line without its line feed, for instance "1970-01-01T00:00:01.500Z [mq1] WARNING(2) 17
// Online agent.cpp:40: text". The free-text fields go through EscapeControls, and "-" stands for a
// record that belongs to no resource.
std::string FormatText(const kivoagfw::LogRecord& record) {
  const std::string resource = record.resource.empty() ? "-" : EscapeControls(record.resource);
  std::string line = IsoTimestamp(record.timestampMs) + " [" + resource + "] ";
  if (record.kind == kivoagfw::RecordKind::Message) {
    // A severity without a word of its own still shows its number: 3 is printed as SEVERITY(3).
    const char* severity = record.severity == 1 ? "FAILURE" : record.severity == 2 ? "WARNING"
                           : record.severity == 4 ? "NOTICE" : "SEVERITY";
    line += std::string(severity) + "(" + std::to_string(record.severity) + ") " + std::to_string(record.messageId);
  } else {
    line += (record.tag == KIVOAG_TAG_DUMP ? "DUMP" : record.tag == KIVOAG_TAG_TRACE ? "TRACE" : "DEBUG");
    line += "(" + std::to_string(record.tag) + ")";
  }
  line += " " + EscapeControls(record.function) + " " + EscapeControls(record.file) + ":" +
          std::to_string(record.line) + ": " + EscapeControls(record.text);
  return line;
}

// Strings go through JsonQuote alone, not EscapeControls: its escapes already keep the record on
// one line, and a JSON reader gets the original text back. The keys and the two kinds have to stay
// in step with ParseJsonRecord.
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

// The reverse of FormatJson. A line that is not a JSON object, has no readable "ts" or has an
// unknown "kind" gives nothing; other absent fields, or ones of the wrong kind, become 0 or empty.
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
  // struct tm counts years from 1900 and months from 0, so 2024-03 is stored as 124 and 2.
  utc.tm_year -= 1900;
  utc.tm_mon -= 1;
  // timegm takes the fields as UTC, as IsoTimestamp wrote them; mktime would shift them by the
  // local time zone.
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
  // Only debug records with the trace tag are held back; messages, dumps and other debug records
  // go through whatever the setting.
  if (record.kind == kivoagfw::RecordKind::Debug && record.tag == KIVOAG_TAG_TRACE && !includeTrace_) {
    return;
  }
  // The writer gets the line without a line feed. No lock is taken here, so a writer shared
  // between threads has to do its own locking.
  writer_(format_ == LogFormat::Json ? FormatJson(record) : FormatText(record));
}

FILE* OpenLogFile(const std::string& path, std::string* error) {
  // Opened without blocking (a FIFO planted at the path must not hang the engine), never through
  // a link, and never a file that another user created for root to append to.
  TrustedOpen how;
  how.flags = O_WRONLY | O_APPEND | O_CREAT;
  how.createMode = 0640;
  const TrustedFile opened = OpenTrusted(path, how);
  if (opened.fd < 0) {
    const int code = opened.error;
    // A FIFO without a reader (and a socket) refuses a non-blocking open for writing with ENXIO.
    std::string why;
    // A directory gets the system's usual wording; other kinds of file are only said not to be
    // regular.
    if (opened.refusal == TrustedRefusal::NotRegular) {
      why = S_ISDIR(opened.type) ? std::string(strerror(EISDIR)) : std::string("it is not a regular file");
    } else if (opened.refusal == TrustedRefusal::Untrusted) {
      why = "it " + opened.why;
    } else {
      why = code == ELOOP   ? std::string("it is a symbolic link, which the log is never written through")
            : code == ENXIO ? std::string("it is not a regular file")
                            : std::string(strerror(code));
    }
    *error = "cannot open the log " + path + ": " + why;
    return nullptr;
  }
  const int fd = opened.fd;
  // F_SETFL replaces the status flags as a whole: this ends non-blocking mode, so later writes
  // wait as usual, and O_APPEND is named again because it would otherwise be lost.
  fcntl(fd, F_SETFL, O_APPEND);
  FILE* stream = fdopen(fd, "a");
  // A failed fdopen leaves the descriptor with its caller, so it is closed here, after errno has
  // gone into the message. On success fclose on the stream closes it as well.
  if (stream == nullptr) {
    *error = "cannot open the log " + path + ": " + strerror(errno);
    close(fd);
  }
  return stream;
}

// The syslog levels: 3 error, 4 warning, 5 notice, 6 informational, 7 debug. Debug records are 7
// whatever their tag, and a severity other than 1, 2 or 4 is 6.
int SyslogPriority(const kivoagfw::LogRecord& record) {
  if (record.kind != kivoagfw::RecordKind::Message) {
    return 7;
  }
  switch (record.severity) {
    case 1:
      return 3;
    case 2:
      return 4;
    case 4:
      return 5;
    default:
      return 6;
  }
}

StreamSink::StreamSink(FILE* stream, bool ownsStream, LogFormat format, bool includeTrace, bool priorityPrefix)
    : stream_(stream),
      ownsStream_(ownsStream),
      format_(format),
      includeTrace_(includeTrace),
      priorityPrefix_(priorityPrefix) {}

StreamSink::~StreamSink() {
  if (ownsStream_ && stream_ != nullptr) {
    fclose(stream_);
  }
}

void StreamSink::Write(const kivoagfw::LogRecord& record) {
  if (record.kind == kivoagfw::RecordKind::Debug && record.tag == KIVOAG_TAG_TRACE && !includeTrace_) {
    return;
  }
  // The journal reads a leading "<3>" as the line's level; a FAILURE record, severity 1, gets that
  // one.
  std::string line = priorityPrefix_ ? "<" + std::to_string(SyslogPriority(record)) + ">" : std::string();
  line += (format_ == LogFormat::Json ? FormatJson(record) : FormatText(record)) + "\n";
  // The line is built before the lock is taken, so threads wait only for the writing. The lock
  // keeps lines whole and stops Reopen from closing the stream during a write.
  std::lock_guard<std::mutex> lock(mutex_);
  fwrite(line.data(), 1, line.size(), stream_);
  // Flushed after each record, so that a program following the log sees it at once and a crash
  // does not lose it in the stream's buffer.
  fflush(stream_);
}

bool StreamSink::Reopen(const std::string& path, std::string* error) {
  // The new file is opened first and outside the lock: if that fails, the sink goes on writing to
  // its old stream, and writers do not wait for the open.
  FILE* stream = OpenLogFile(path, error);
  if (stream == nullptr) {
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (ownsStream_ && stream_ != nullptr) {
    fclose(stream_);
  }
  stream_ = stream;
  // The new stream belongs to the sink even if the first was borrowed, such as standard error,
  // which is left open when it is replaced.
  ownsStream_ = true;
  return true;
}

}  // namespace kivoagent
