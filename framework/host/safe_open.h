// Opening a file whose path a local user may influence (the password file, the monitor counter and
// its directory, the configuration and type files, the log, the agent library) by one rule.
#pragma once

#include <string>

namespace kivoagent {

// How a file is opened by OpenTrusted.
struct TrustedOpen {
  int flags = 0;               // O_RDONLY, O_WRONLY | O_APPEND | O_CREAT, O_RDONLY | O_DIRECTORY ...
  unsigned createMode = 0600;  // with O_CREAT
  // The last component may be a symbolic link owned by root or the caller (a library installed
  // through a link); without it a link there fails the open with ELOOP.
  bool followLinks = false;
};

enum class TrustedRefusal {
  None,
  CannotOpen,  // the open itself failed; `error` holds errno
  NotRegular,  // a FIFO, a device, a socket, a directory (or, for O_DIRECTORY, no directory)
  Untrusted,   // someone other than root or the caller owns it, a link or a directory on its way,
               // or can write it or a directory it lies in
};

struct TrustedFile {
  int fd = -1;  // open, close-on-exec; the caller closes it
  TrustedRefusal refusal = TrustedRefusal::None;
  int error = 0;
  unsigned type = 0;   // NotRegular: the S_IFMT bits of what stands at the path
  bool itself = false;  // Untrusted: the file's own owner or mode, not the way to it
  std::string why;  // to follow the path: "is a FIFO", "is writable by group or others (mode 0666)" ...
};

// Opens `path` so that nobody but root and the caller can have chosen what it opens:
// - it is opened without blocking (a FIFO or a device never waits for a peer), and it must then be
//   a regular file (a directory with O_DIRECTORY); O_NONBLOCK is cleared again once it is open;
// - the path is walked one component at a time from /, a relative one from the working
//   directory; every directory, link and the file itself must be owned by root or the caller;
//   links on the way are followed only then, the last component only with followLinks;
// - every directory on the way must be writable by its owner only, unless it has the sticky bit
//   (as /tmp), where only an entry's owner can rename or remove it and every entry is the
//   caller's or root's by the rule above; the file itself must be writable by its owner only.
// These are sshd's strict modes, applied to the whole path.
TrustedFile OpenTrusted(const std::string& path, const TrustedOpen& how);

// Makes the directory when it is missing, mode 0700 whatever the umask, and checks it by the rule
// of OpenTrusted (links to it are followed when they are root's or the caller's). Empty when it
// can be used, else what is wrong with it, to follow the path.
std::string PreparePrivateDirectory(const std::string& path);

}  // namespace kivoagent
