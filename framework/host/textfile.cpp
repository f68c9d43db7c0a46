// Bounded reading of a regular file: opened without blocking (a FIFO would wait for a writer),
// checked with fstat on the open descriptor, read up to one byte past the limit.
#include "textfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kivoagent {

namespace {

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "is a directory";
  if (S_ISFIFO(mode)) return "is a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device";
  if (S_ISSOCK(mode)) return "is a socket";
  return "is not a regular file";
}

}  // namespace

bool ReadTextFile(const std::string& path, std::string* text, std::string* why, unsigned* mode) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    *why = std::string("cannot be opened: ") + strerror(errno);
    return false;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    *why = std::string("cannot be examined: ") + strerror(errno);
    close(fd);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    *why = KindOf(info.st_mode);
    close(fd);
    return false;
  }
  if (mode != nullptr) {
    *mode = static_cast<unsigned>(info.st_mode & 07777);
  }
  // The size is checked again while reading: the file may grow after fstat.
  text->clear();
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *why = std::string("cannot be read: ") + strerror(errno);
      close(fd);
      return false;
    }
    if (got == 0) break;
    text->append(buffer, static_cast<size_t>(got));
    if (text->size() > kLargestTextFile) {
      break;
    }
  }
  close(fd);
  if (text->size() > kLargestTextFile || static_cast<unsigned long long>(info.st_size) > kLargestTextFile) {
    *why = "is larger than 1 MiB";
    text->clear();
    return false;
  }
  return true;
}

}  // namespace kivoagent
