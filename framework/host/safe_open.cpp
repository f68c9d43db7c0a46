// The one rule by which the host opens a file whose path a local user may influence: walked from /
// one component at a time on descriptors, every step owned by root or the caller and writable by
// nobody else, the file opened without blocking and refused unless it is a regular file.
#include "safe_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <vector>

namespace kivoagent {

namespace {

// A link chain longer than this is a loop, as the kernel counts (ELOOP).
const int kMostLinks = 40;

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "is a directory";
  if (S_ISFIFO(mode)) return "is a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device";
  if (S_ISSOCK(mode)) return "is a socket";
  if (S_ISLNK(mode)) return "is a symbolic link";
  return "is not a regular file";
}

std::string Octal(mode_t mode) {
  char text[8];
  snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

bool TrustedOwner(uid_t owner) { return owner == 0 || owner == geteuid(); }

// Writable by someone besides its owner.
bool OthersWrite(mode_t mode) { return (mode & (S_IWGRP | S_IWOTH)) != 0; }

void Split(const std::string& path, std::deque<std::string>* parts, bool front) {
  std::vector<std::string> found;
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    if (end > begin) found.emplace_back(path, begin, end - begin);
    begin = end + 1;
  }
  if (front) {
    parts->insert(parts->begin(), found.begin(), found.end());
  } else {
    parts->insert(parts->end(), found.begin(), found.end());
  }
}

// The directories walked so far, from /, each open as a path descriptor.
class Walk {
 public:
  ~Walk() { Reset(); }
  void Reset() {
    for (const Step& step : steps_) close(step.fd);
    steps_.clear();
  }
  void Push(int fd, mode_t mode, const std::string& name) { steps_.push_back({fd, mode, name}); }
  void Pop() {
    if (steps_.size() > 1) {
      close(steps_.back().fd);
      steps_.pop_back();
    }
  }
  int Fd() const { return steps_.back().fd; }
  mode_t Mode() const { return steps_.back().mode; }
  // The directory reached, as a path.
  std::string Shown() const {
    std::string shown;
    for (size_t i = 1; i < steps_.size(); ++i) shown += "/" + steps_[i].name;
    return shown.empty() ? "/" : shown;
  }
  std::string Below(const std::string& name) const {
    const std::string here = Shown();
    return (here == "/" ? "" : here) + "/" + name;
  }

 private:
  struct Step {
    int fd;
    mode_t mode;
    std::string name;
  };
  std::vector<Step> steps_;
};

TrustedFile Refused(TrustedRefusal refusal, const std::string& why, int error = 0) {
  TrustedFile file;
  file.refusal = refusal;
  file.why = why;
  file.error = error;
  return file;
}

TrustedFile NotRegular(mode_t mode, bool wantDirectory) {
  TrustedFile file = Refused(TrustedRefusal::NotRegular, wantDirectory ? "is not a directory" : KindOf(mode));
  file.type = static_cast<unsigned>(mode & S_IFMT);
  return file;
}

TrustedFile CannotOpen(int error) {
  return Refused(TrustedRefusal::CannotOpen, std::string("cannot be opened: ") + strerror(error), error);
}

// What is wrong with an entry of the walked directory (the file itself when `self`), or empty.
std::string CheckEntry(const struct stat& info, const Walk& walk, const std::string& name, bool self) {
  const std::string entry = walk.Below(name);
  if (!TrustedOwner(info.st_uid)) {
    const std::string owner = "owned by another user (uid " + std::to_string(info.st_uid) + ")";
    if (self) return "is " + owner;
    return (S_ISLNK(info.st_mode) ? "is reached through the symbolic link " : "lies under ") + entry +
           ", which is " + owner;
  }
  if (OthersWrite(walk.Mode()) && (walk.Mode() & S_ISVTX) == 0) {
    return "lies in " + walk.Shown() + ", which group or others can write (mode " + Octal(walk.Mode()) + ")";
  }
  return std::string();
}

}  // namespace

TrustedFile OpenTrusted(const std::string& path, const TrustedOpen& how) {
  if (path.empty()) {
    return CannotOpen(ENOENT);
  }
  std::deque<std::string> rest;
  if (path[0] != '/') {
    char here[PATH_MAX];
    if (getcwd(here, sizeof(here)) == nullptr) {
      return CannotOpen(errno);
    }
    Split(here, &rest, false);
  }
  Split(path, &rest, false);

  Walk walk;
  auto startAtRoot = [&]() -> bool {
    walk.Reset();
    const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat info;
    if (root < 0 || fstat(root, &info) != 0) {
      if (root >= 0) close(root);
      return false;
    }
    walk.Push(root, info.st_mode, "");
    return true;
  };
  if (!startAtRoot()) {
    return CannotOpen(errno);
  }
  const bool wantDirectory = (how.flags & O_DIRECTORY) != 0;
  int links = 0;
  while (!rest.empty()) {
    const std::string name = rest.front();
    rest.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      walk.Pop();
      continue;
    }
    const bool last = rest.empty();
    // The entry itself, whatever it is, without opening a FIFO or a device.
    const int entry = openat(walk.Fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (entry < 0 && !(last && errno == ENOENT && (how.flags & O_CREAT) != 0)) {
      return CannotOpen(errno);
    }
    struct stat info;
    if (entry >= 0) {
      if (fstat(entry, &info) != 0) {
        const int error = errno;
        close(entry);
        return CannotOpen(error);
      }
      const bool self = last && !S_ISLNK(info.st_mode);
      const std::string wrong = CheckEntry(info, walk, name, self);
      if (!wrong.empty()) {
        close(entry);
        TrustedFile file = Refused(TrustedRefusal::Untrusted, wrong);
        file.itself = self && !TrustedOwner(info.st_uid);
        return file;
      }
      if (S_ISLNK(info.st_mode)) {
        if (last && !how.followLinks) {
          close(entry);
          return CannotOpen(ELOOP);
        }
        char target[PATH_MAX];
        const ssize_t length = readlinkat(entry, "", target, sizeof(target) - 1);
        close(entry);
        if (length <= 0 || ++links > kMostLinks) {
          return CannotOpen(length <= 0 ? errno : ELOOP);
        }
        target[length] = '\0';
        if (target[0] == '/' && !startAtRoot()) {
          return CannotOpen(errno);
        }
        Split(target, &rest, true);
        continue;
      }
      if (!last) {
        if (!S_ISDIR(info.st_mode)) {
          close(entry);
          return CannotOpen(ENOTDIR);
        }
        walk.Push(entry, info.st_mode, name);
        continue;
      }
      close(entry);
      if (wantDirectory ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) {
        return NotRegular(info.st_mode, wantDirectory);
      }
    }
    // The open itself: what stands at the name now is checked again on its descriptor.
    const int fd = openat(walk.Fd(), name.c_str(), how.flags | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                          how.createMode);
    if (fd < 0) {
      return CannotOpen(errno);
    }
    if (fstat(fd, &info) != 0) {
      const int error = errno;
      close(fd);
      return CannotOpen(error);
    }
    if (wantDirectory ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) {
      close(fd);
      return NotRegular(info.st_mode, wantDirectory);
    }
    std::string wrong = CheckEntry(info, walk, name, true);
    const bool itself = !TrustedOwner(info.st_uid) ||
                        (OthersWrite(info.st_mode) && !(wantDirectory && (info.st_mode & S_ISVTX) != 0));
    if (wrong.empty() && itself) {
      wrong = "is writable by group or others (mode " + Octal(info.st_mode) + ")";
    }
    if (!wrong.empty()) {
      close(fd);
      TrustedFile file = Refused(TrustedRefusal::Untrusted, wrong);
      file.itself = itself;
      return file;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    TrustedFile file;
    file.fd = fd;
    return file;
  }
  // The path named a directory (/, or ending in ..): only a directory may be asked for so.
  if (!wantDirectory) {
    return Refused(TrustedRefusal::NotRegular, "is a directory");
  }
  const int fd = openat(walk.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return CannotOpen(errno);
  }
  TrustedFile file;
  file.fd = fd;
  return file;
}

std::string PreparePrivateDirectory(const std::string& path) {
  // Created with no bits for group and others; the umask can only take bits away, and the owner's
  // are set again below in case it took those.
  const bool made = mkdir(path.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) {
    return std::string("cannot be created: ") + strerror(errno);
  }
  TrustedOpen how;
  how.flags = O_RDONLY | O_DIRECTORY;
  how.followLinks = true;
  const TrustedFile directory = OpenTrusted(path, how);
  if (directory.fd < 0) {
    return directory.why;
  }
  if (made) {
    fchmod(directory.fd, 0700);
  }
  close(directory.fd);
  return std::string();
}

}  // namespace kivoagent
