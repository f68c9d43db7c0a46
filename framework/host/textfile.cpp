// Bounded reading of a regular file: opened by the host's rule for files a user may influence
// (never blocking, never another user's, writable by its owner only), read up to one byte past
// the limit.
#include "textfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "safe_open.h"

namespace kivoagent {

bool ReadTextFile(const std::string& path, std::string* text, std::string* why, unsigned* mode) {
  TrustedOpen how;
  how.flags = O_RDONLY;
  how.followLinks = true;
  const TrustedFile opened = OpenTrusted(path, how);
  if (opened.fd < 0) {
    *why = opened.why;
    return false;
  }
  const int fd = opened.fd;
  struct stat info;
  if (fstat(fd, &info) != 0) {
    *why = std::string("cannot be examined: ") + strerror(errno);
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
