// Shared pieces of the simulated MQ installation: paths, the scaled clock, the node, process identity
// and locks.
#include "common.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>

namespace mqsim {

namespace fs = std::filesystem;

namespace {

// An exclusive lock on the whole file, owned by the open file description (not the process), so
// it is shared by every process that inherits the descriptor.
bool TryLockDescription(int fd) {
  // Zeroing sets l_start and l_len to 0, which means the whole file however long it grows, and
  // l_pid to 0, which open-file-description locks require. The call does not wait: on a conflict
  // it fails at once, and Take reads errno for the reason.
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &lk) == 0;
}

}  // namespace

bool IsQmProgram(std::string_view name) {
  return std::find(kQmPrograms.begin(), kQmPrograms.end(), name) != kQmPrograms.end();
}

bool IsCoreProgram(std::string_view name) {
  return std::find(kCorePrograms.begin(), kCorePrograms.end(), name) != kCorePrograms.end();
}

std::string RecordName(std::string_view program, int instance) {
  std::string name(program);
  if (instance > 1) name += "." + std::to_string(instance);
  return name;
}

std::string ProgramOfRecord(std::string_view record) {
  std::string name(record);
  // The bare name is tested first because program names hold a dot themselves. "amqzlaa0.exe.2"
  // fails here, is cut at its last dot into "amqzlaa0.exe" and "2", and passes the second test;
  // "amqzlaa0.exe." has no digits after the dot and yields an empty string.
  if (IsQmProgram(name)) return name;
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size()) return "";
  for (size_t i = dot + 1; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return "";
  name.resize(dot);
  return IsQmProgram(name) ? name : "";
}

void Complain(std::string_view program, std::string_view text) {
  std::cerr << program << ": " << text << std::endl;
}

bool Installation::QmExists(std::string_view qm) const {
  struct stat st {};
  return ::stat(QmDir(qm).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> SelfExe() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p.string();
}

bool FindInstallation(Installation& out, std::string& error) {
  auto exe = SelfExe();
  if (!exe) {
    error = "cannot read /proc/self/exe to find the installation";
    return false;
  }
  fs::path bin = fs::path(*exe).parent_path();
  if (bin.filename() != "bin") {
    error = "program " + *exe + " does not lie in the bin directory of an installation";
    return false;
  }
  Installation inst{bin.parent_path().string()};
  std::error_code ec;
  if (!fs::is_directory(inst.Qmgrs(), ec)) {
    error = "installation " + inst.root + " has no qmgrs directory (run 'mqsim install DIR')";
    return false;
  }
  // `out` is assigned only after the checks have passed, so a caller's value survives a failed
  // search.
  out = inst;
  return true;
}

bool ValidQmName(std::string_view name, std::string& why) {
  if (name.empty()) {
    why = "the queue manager name is empty";
    return false;
  }
  if (name.size() > 48) {
    why = "the queue manager name is longer than 48 characters";
    return false;
  }
  if (name[0] == '.') {
    why = "a queue manager name must not start with '.'";
    return false;
  }
  for (char c : name) {
    // Refusing '/' keeps the name a single path component, which QmDir relies on when it appends
    // the name to the qmgrs path.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '%';
    if (!ok) {
      why = "the queue manager name '" + std::string(name) +
            "' holds a character other than letters, digits, '.', '_' and '%'";
      return false;
    }
  }
  return true;
}

// ---- time -------------------------------------------------------------------------------------

long long TimeScale() {
  const char* text = std::getenv("WINPLAT_TIME_SCALE");
  if (!text || !*text) return 1;
  long long value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return 1;
    value = value * 10 + (*p - '0');
    // Testing inside the loop also prevents overflow: value is at most 1,000,000 before another
    // digit is added, however long the text is.
    if (value > 1'000'000) return 1;  // an absurd scale is as invalid as a non-number
  }
  // A scale of 0 becomes 1, so Scaled can divide by the result without a check.
  return value > 0 ? value : 1;
}

std::chrono::microseconds Scaled(long long ms) {
  if (ms <= 0) return std::chrono::microseconds(0);
  // Multiplying before dividing keeps fractions of a millisecond: 5 ms at scale 1000 gives 5
  // microseconds. Very short delays can still round down to 0, as 1 ms does at scale 10000, and
  // SleepFor then returns at once.
  return std::chrono::microseconds(ms * 1000 / TimeScale());
}

void SleepFor(std::chrono::microseconds d) {
  if (d.count() <= 0) return;
  struct timespec until {};
  clock_gettime(CLOCK_MONOTONIC, &until);
  // The nanoseconds are carried into the seconds because the kernel refuses a tv_nsec of a full
  // second or more. With tv_nsec at 700,000,000 and a delay of 2.5 s, ns is 1,200,000,000, so
  // tv_sec grows by 2 + 1 and tv_nsec becomes 200,000,000.
  long long ns = until.tv_nsec + (d.count() % 1'000'000) * 1000;
  until.tv_sec += d.count() / 1'000'000 + ns / 1'000'000'000;
  until.tv_nsec = ns % 1'000'000'000;
  // The target is an absolute time, so sleeping again after a signal does not lengthen the total
  // delay.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

// ---- nodes ----------------------------------------------------------------------------------------

const std::string& ThisNode() {
  // Computed on the first call and kept for the life of the process, so its records and
  // comparisons use one spelling even if the host name changes meanwhile.
  static const std::string node = [] {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || !host[0]) std::strcpy(host, "localhost");
    struct stat ns {};
    std::string pidns = ::stat("/proc/self/ns/pid", &ns) == 0 ? std::to_string(ns.st_ino) : "?";
    return std::string(host) + "/pid:" + pidns;
  }();
  return node;
}

std::string UniqueTag() {
  // The start time beside the pid: a program killed half-way leaves its temporary names behind,
  // and a later program given the same pid must not run into them.
  auto self = SelfIdentity();
  std::string tag = std::to_string(::getpid()) + "." + (self ? std::to_string(self->start) : "0") + "." + ThisNode();
  // ThisNode contains a '/', which would split the tag into two path components when WriteRecord
  // appends it to a file name.
  std::replace(tag.begin(), tag.end(), '/', '.');
  return tag;
}

// ---- process identity ---------------------------------------------------------------------------

std::optional<ProcIdentity> SelfIdentity() { return harness::Identify(::getpid()); }

std::optional<PidRecord> ReadPidRecord(const std::string& path) {
  std::istringstream in(harness::ReadFile(path));
  long long pid = 0;
  unsigned long long start = 0;
  std::string node;
  // The node is a required field, so a record holding only a pid and start time counts as
  // unreadable. The range check runs on the wide integer before the cast to pid_t; zero and
  // negative values are refused because kill() takes them as process groups.
  if (!(in >> pid >> start >> node) || pid <= 0 || pid > 0x3fffffff) return std::nullopt;
  return PidRecord{ProcIdentity{static_cast<pid_t>(pid), start}, node};
}

std::optional<ProcIdentity> ReadPidFile(const std::string& path) {
  auto record = ReadPidRecord(path);
  if (!record || record->node != ThisNode()) return std::nullopt;
  return record->id;
}

bool WritePidFile(const std::string& path, const ProcIdentity& id) {
  return WriteRecord(path, std::to_string(id.pid) + " " + std::to_string(id.start) + "\n" +
                               ThisNode() + "\n");
}

bool WaitAllExited(const std::vector<harness::ProcessRef*>& procs,
                   std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    std::vector<struct pollfd> waiting;
    // The list is rebuilt on each round from the processes still running, so the result of poll
    // can be ignored. This test comes before the deadline test: if all have ended, the answer is
    // true even when the deadline has passed.
    for (auto* p : procs)
      if (!p->Ended()) waiting.push_back({p->fd(), POLLIN, 0});
    if (waiting.empty()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    int ms = static_cast<int>(std::min<long long>(left.count(), 1000));
    ::poll(waiting.data(), waiting.size(), ms);
  }
}

// The record names in a queue manager's procs directory, sorted: the programs in kQmPrograms
// order, each program's instances in number order.
std::vector<std::string> RecordNames(const Installation& inst, std::string_view qm) {
  std::vector<std::pair<std::pair<size_t, long long>, std::string>> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(inst.ProcDir(qm), ec)) {
    std::string name = entry.path().filename().string();
    // Temporary files of WriteRecord are skipped here, since their names go on after ".pid" with
    // ".tmp." and the tag. The size test rejects a bare ".pid" and keeps the subtraction from
    // wrapping.
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".pid") != 0) continue;
    name.resize(name.size() - 4);
    std::string program = ProgramOfRecord(name);
    if (program.empty()) continue;
    size_t rank = std::find(kQmPrograms.begin(), kQmPrograms.end(), program) - kQmPrograms.begin();
    // The number is compared as an integer, so instance 2 sorts before instance 10, which text
    // order would reverse. A name without a suffix is instance 1.
    long long instance = name == program ? 1 : std::strtoll(name.c_str() + program.size() + 1, nullptr, 10);
    found.push_back({{rank, instance}, name});
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (auto& f : found) names.push_back(f.second);
  return names;
}


std::vector<QmProcess> LiveProcesses(const Installation& inst, std::string_view qm) {
  std::vector<QmProcess> live;
  for (const auto& record : RecordNames(inst, qm)) {
    auto id = ReadPidFile(inst.PidFile(qm, record));
    if (id && harness::Alive(*id)) live.push_back({ProgramOfRecord(record), record, *id});
  }
  return live;
}

void RemoveStalePidFiles(const Installation& inst, std::string_view qm) {
  for (const auto& record : RecordNames(inst, qm)) {
    std::string path = inst.PidFile(qm, record);
    auto id = ReadPidFile(path);
    // An empty id can mean another node's record, whose process cannot be judged from here, so
    // such a file stays; only a readable record of this node is removed.
    if (id && !harness::Alive(*id)) ::unlink(path.c_str());
  }
}

// ---- locking --------------------------------------------------------------------------------------

QmLock::~QmLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool QmLock::Acquire(const std::string& path, std::chrono::microseconds wait, std::string& error) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    error = "cannot open lock file " + path + ": " + std::strerror(errno);
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // flock has no timeout, so the lock is polled without blocking, about every 10 ms. The first
    // attempt precedes the deadline test, so a wait of 0 still tries once.
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      error = "cannot lock " + path + ": " + std::strerror(errno);
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      error = "another program is still working on this queue manager";
      return false;
    }
    SleepFor(std::chrono::milliseconds(10));
  }
}

RunLock::~RunLock() {
  // Closing without an explicit unlock matters: an unlock would release the shared description's
  // lock for all processes that inherited it, while a close gives up just this descriptor.
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> RunLock::Holder(const Installation& inst, std::string_view qm) {
  int fd = ::open(inst.RunLockFile(qm).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;  // never started since it was created: nobody holds it
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  // F_OFD_GETLK takes no lock; it sets l_type to F_UNLCK when the lock could be had. The file was
  // opened anew here, so a lock this same process holds through a RunLock also shows as held.
  bool held = ::fcntl(fd, F_OFD_GETLK, &lk) == 0 && lk.l_type != F_UNLCK;
  ::close(fd);
  if (!held) return std::nullopt;
  std::istringstream in(harness::ReadFile(inst.OwnerFile(qm)));
  std::string node;
  if (!(in >> node)) node = "unknown";
  return node;
}

bool RunLock::Take(const Installation& inst, std::string_view qm, std::string& error) {
  std::string path = inst.RunLockFile(qm);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot open lock file " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!TryLockDescription(fd)) {
    // The message is built before the descriptor is closed, because close may change errno.
    error = errno == EAGAIN || errno == EACCES ? "its lock " + path + " is held"
                                               : "cannot lock " + path + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  // The owner only once the lock is ours, so a failed attempt never renames another node's run.
  // Starts serialise on the command lock, and the processes start after this record is written.
  if (!WriteRecord(inst.OwnerFile(qm), ThisNode() + "\n")) {
    error = "cannot write " + inst.OwnerFile(qm) + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  // The earlier descriptor is replaced only once the new lock and owner record are in place, so a
  // failed Take leaves this object as it was.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return true;
}

bool RunLock::Adopt(int fd, const Installation& inst, std::string_view qm) {
  struct stat have {};
  struct stat want {};
  if (::fstat(fd, &have) != 0 || ::stat(inst.RunLockFile(qm).c_str(), &want) != 0) return false;
  // Device and inode are compared because a descriptor number proves nothing: it may refer to an
  // unrelated file, or to a lock file since deleted and created again.
  if (have.st_dev != want.st_dev || have.st_ino != want.st_ino) return false;
  // Succeeds when this description already holds the lock (a no-op) or nobody does.
  if (!TryLockDescription(fd)) return false;
  // Adopting the descriptor already held must not close it. From here on this object owns `fd` and
  // closes it in its destructor.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
  return true;
}

bool WriteRecord(const std::string& path, const std::string& text) {
  // The temporary file lies beside its target, so the rename stays within one directory and
  // replaces the old record in a single step.
  std::string tmp = path + ".tmp." + UniqueTag();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, text);
  // close stands first so that it runs even after a failed write; its own result counts too, since
  // some file systems report write errors only then.
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may accept just part of the data; if 4 of 10 bytes go out, the next round sends the
    // remaining 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace mqsim
