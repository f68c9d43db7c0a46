// Where the host writes the framework's messages and debug lines: one line per record, readable
// text or a JSON object, to a file or standard error.
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "kivoagfw_host.h"

namespace kivoagent {

enum class LogFormat { Text, Json };

// Opens the log file for appending: never through a symbolic link as its last component and
// only a regular file (so that root's log cannot be aimed at another file or a device), created
// with mode 0640, closed on exec so that no child inherits it. Null with the path and the reason
// in *error when it is refused.
FILE* OpenLogFile(const std::string& path, std::string* error);

// Debug lines of the trace tag are written only when asked for; messages and dumps always.
class StreamSink : public kivoagfw::Sink {
 public:
  // The stream stays open for the sink's life; a sink that opened it closes it. With
  // `priorityPrefix` each line starts with its syslog priority ("<3>"), as the journal reads
  // standard error.
  StreamSink(FILE* stream, bool ownsStream, LogFormat format, bool includeTrace, bool priorityPrefix = false);
  ~StreamSink() override;
  StreamSink(const StreamSink&) = delete;
  StreamSink& operator=(const StreamSink&) = delete;

  void Write(const kivoagfw::LogRecord& record) override;
  // Opens the path anew (after log rotation moved the file away) and writes there from now on;
  // on failure the sink keeps its stream and *error says why.
  bool Reopen(const std::string& path, std::string* error);

 private:
  FILE* stream_;
  bool ownsStream_;
  LogFormat format_;
  bool includeTrace_;
  bool priorityPrefix_;
  std::mutex mutex_;
};

// Hands each formatted line (without its line feed) to a writer, such as the terminal's status
// board, which keeps the live status lines below the log. Same filtering as StreamSink.
class LineSink : public kivoagfw::Sink {
 public:
  LineSink(std::function<void(const std::string&)> writer, LogFormat format, bool includeTrace);
  void Write(const kivoagfw::LogRecord& record) override;

 private:
  std::function<void(const std::string&)> writer_;
  LogFormat format_;
  bool includeTrace_;
};

// A field of a text line with its control characters escaped (\n, \r, \t, \xHH), so that it
// stays on its line and cannot drive a terminal.
std::string EscapeControls(const std::string& text);
// One record as a line without its line feed.
std::string FormatText(const kivoagfw::LogRecord& record);
std::string FormatJson(const kivoagfw::LogRecord& record);
// The syslog priority of a record: 3 (error) for a failure, 4 a warning, 5 a notice, 6 other
// messages, 7 debug lines.
int SyslogPriority(const kivoagfw::LogRecord& record);
// A line of the JSON-lines log read back into its record; nothing when it is not one.
std::optional<kivoagfw::LogRecord> ParseJsonRecord(const std::string& line);
// Milliseconds since the Unix epoch as "2024-05-01T12:00:00.123Z".
std::string IsoTimestamp(uint64_t milliseconds);

}  // namespace kivoagent
