// What the engine shows of its resources: live status lines on a terminal, kept below the log
// lines, and a state file for other tools that is replaced whole on every change.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace kivoagent {

// Owns a terminal stream: log lines scroll above, the status lines stay at the bottom.
class StatusBoard {
 public:
  explicit StatusBoard(FILE* terminal);
  ~StatusBoard();
  StatusBoard(const StatusBoard&) = delete;
  StatusBoard& operator=(const StatusBoard&) = delete;

  // Writes one log line above the status lines.
  void Log(const std::string& line);
  // Replaces the status lines.
  void Show(const std::vector<std::string>& lines);
  // Removes the status lines, leaving the log as it is.
  void Clear();

 private:
  void EraseLocked();
  void DrawLocked();
  size_t Width() const;

  FILE* terminal_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  size_t drawn_ = 0;
};

// Cuts a line to the given number of columns without splitting a UTF-8 sequence.
std::string FitColumns(const std::string& line, size_t columns);

// Writes the text to a new, randomly named temporary file beside the path (created exclusively,
// never through a link) and renames it over the path, so that a reader sees either the old or
// the new content; the reason in *error when it fails.
bool ReplaceFile(const std::string& path, const std::string& text, unsigned mode, std::string* error);

}  // namespace kivoagent
