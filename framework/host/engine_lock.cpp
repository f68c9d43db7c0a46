// The engine's locks: POSIX record locks on RUNDIR/engine-HASH.lock, where HASH names the
// configuration's file (device and inode) for one and its canonical path for the other. The kernel
// drops them when the engine ends however it ends, they are not inherited by the programs the
// engine starts, and their holder's pid can be asked for.
#include "engine_lock.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace kivoagent {

const char kDefaultRunDirectory[] = "/run/kivoagent";

namespace {

std::string CanonicalPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

// FNV-1a: a short, stable file name for a path of any length.
uint64_t HashOf(const std::string& text) {
  uint64_t hash = 14695981039346656037ULL;
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 1099511628211ULL;
  }
  return hash;
}

struct flock WholeFile(short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

}  // namespace

std::vector<std::string> EngineLock::PathsFor(const std::string& runDirectory, const std::string& configPath) {
  auto lockPath = [&](const std::string& key) {
    char name[40];
    snprintf(name, sizeof(name), "engine-%016llx.lock", static_cast<unsigned long long>(HashOf(key)));
    return runDirectory + "/" + name;
  };
  std::vector<std::string> paths;
  struct stat info;
  if (stat(configPath.c_str(), &info) == 0) {
    paths.push_back(lockPath("file " + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino)));
  }
  paths.push_back(lockPath(CanonicalPath(configPath)));
  return paths;
}

EngineLock::~EngineLock() {
  for (int fd : fds_) {
    close(fd);
  }
}

bool EngineLock::Acquire(const std::string& runDirectory, const std::string& configPath, std::string* error) {
  if (mkdir(runDirectory.c_str(), 0755) != 0 && errno != EEXIST) {
    *error = "cannot make the run directory " + runDirectory + ": " + strerror(errno);
    return false;
  }
  for (const std::string& path : PathsFor(runDirectory, configPath)) {
    if (!Take(path, configPath, error)) {
      for (int fd : fds_) {
        close(fd);
      }
      fds_.clear();
      return false;
    }
  }
  return true;
}

bool EngineLock::Take(const std::string& path, const std::string& configPath, std::string* error) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    *error = "cannot open the engine lock " + path + ": " +
             (fd < 0 && errno == ELOOP ? std::string("it is a symbolic link")
              : fd < 0                 ? std::string(strerror(errno))
                                       : std::string("it is not a regular file"));
    if (fd >= 0) {
      close(fd);
    }
    return false;
  }
  // The holder may end between a refused lock and the question who holds it: ask twice.
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct flock lock = WholeFile(F_WRLCK);
    if (fcntl(fd, F_SETLK, &lock) == 0) {
      fds_.push_back(fd);
      // For people: who holds it. The lock itself is what counts.
      const std::string text = std::to_string(getpid()) + " " + CanonicalPath(configPath) + "\n";
      if (ftruncate(fd, 0) == 0 && pwrite(fd, text.data(), text.size(), 0) < 0) {
        // The content is only a courtesy; the lock holds without it.
      }
      return true;
    }
    if (errno != EAGAIN && errno != EACCES) {
      *error = "cannot lock " + path + ": " + strerror(errno);
      close(fd);
      return false;
    }
    struct flock holder = WholeFile(F_WRLCK);
    if (fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK) {
      *error = "another engine (pid " + std::to_string(holder.l_pid) + ") runs the configuration " +
               CanonicalPath(configPath) + " (it holds " + path + ")";
      close(fd);
      return false;
    }
  }
  *error = "another engine runs the configuration " + CanonicalPath(configPath) + " (it holds " + path + ")";
  close(fd);
  return false;
}

}  // namespace kivoagent
