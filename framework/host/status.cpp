// The terminal's status board and the atomic replacement of the state file.
#include "status.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kivoagent {

std::string FitColumns(const std::string& line, size_t columns) {
  size_t count = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const unsigned char byte = static_cast<unsigned char>(line[i]);
    if ((byte & 0xC0) == 0x80) {
      continue;  // a continuation byte belongs to the character before
    }
    if (count == columns) {
      return line.substr(0, i);
    }
    ++count;
  }
  return line;
}

StatusBoard::StatusBoard(FILE* terminal) : terminal_(terminal) {}

StatusBoard::~StatusBoard() { Clear(); }

size_t StatusBoard::Width() const {
  struct winsize size;
  if (ioctl(fileno(terminal_), TIOCGWINSZ, &size) == 0 && size.ws_col > 1) {
    return size.ws_col;
  }
  return 80;
}

void StatusBoard::EraseLocked() {
  for (size_t i = 0; i < drawn_; ++i) {
    fputs("\x1b[1A\x1b[2K", terminal_);  // up one line and clear it
  }
  drawn_ = 0;
}

void StatusBoard::DrawLocked() {
  // One column short of the width, so that no line wraps and the erase count stays right.
  const size_t columns = Width() - 1;
  for (const std::string& line : lines_) {
    fputs(FitColumns(line, columns).c_str(), terminal_);
    fputs("\n", terminal_);
  }
  drawn_ = lines_.size();
}

void StatusBoard::Log(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  EraseLocked();
  fputs(line.c_str(), terminal_);
  fputs("\n", terminal_);
  DrawLocked();
  fflush(terminal_);
}

void StatusBoard::Show(const std::vector<std::string>& lines) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lines == lines_ && drawn_ == lines.size()) {
    return;
  }
  EraseLocked();
  lines_ = lines;
  DrawLocked();
  fflush(terminal_);
}

void StatusBoard::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  EraseLocked();
  lines_.clear();
  fflush(terminal_);
}

bool ReplaceFile(const std::string& path, const std::string& text, unsigned mode, std::string* error) {
  // A fresh name of random letters, created exclusively: whatever stands at a name of the
  // directory (a link planted by another user where the directory lets them) is never opened,
  // let alone written through, and the rename then replaces the path itself, never a link's target.
  std::string temporary = path + ".tmp-XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot write a temporary file beside " + path + ": " + strerror(errno);
    return false;
  }
  // The mode given at creation is narrowed by the umask; the file must have exactly this one.
  fchmod(fd, mode);
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t put = write(fd, text.data() + written, text.size() - written);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      *error = "cannot write " + temporary + ": " + strerror(errno);
      close(fd);
      unlink(temporary.c_str());
      return false;
    }
    written += static_cast<size_t>(put);
  }
  if (close(fd) != 0 || rename(temporary.c_str(), path.c_str()) != 0) {
    *error = "cannot replace " + path + ": " + strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace kivoagent
