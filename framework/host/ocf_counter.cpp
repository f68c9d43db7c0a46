// The every-N-th-monitor counter of a resource between monitor actions, each its own process: kept
// in a file per resource under HA_RSCTMP, handed to and taken from the agent's cookie store.
#include "ocf_counter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "agent_words.h"
#include "kivoagfw.h"
#include "kivoagfw_host.h"
#include "ocf.h"
#include "ocf_parameters.h"
#include "safe_open.h"
#include "status.h"

namespace kivoagent::ocf {

namespace fs = std::filesystem;

namespace {

// The counter's file of a resource instance under HA_RSCTMP; the instance name is escaped so that
// it stays one file name whatever it holds.
std::string CounterPath(const std::string& instance) {
  std::string directory = Environment("HA_RSCTMP").value_or("");
  if (directory.empty()) {
    directory = kOcfDefaultStateDirectory;
  }
  std::string name = std::string("kivo-") + agent_words::kTypeName + "-";
  for (unsigned char c : instance) {
    if (isalnum(c) || c == '-' || c == '_' || c == ':' || c == '.') {
      name += static_cast<char>(c);
    } else {
      char escaped[4];
      snprintf(escaped, sizeof(escaped), "%%%02X", c);
      name += escaped;
    }
  }
  return directory + "/" + name + ".monitor-count";
}

}  // namespace

void RestoreCounter(const std::string& instance, FILE* err) {
  const std::string path = CounterPath(instance);
  TrustedOpen how;
  how.flags = O_RDONLY;
  const TrustedFile opened = OpenTrusted(path, how);
  if (opened.fd < 0) {
    if (opened.refusal != TrustedRefusal::CannotOpen || opened.error != ENOENT) {
      fprintf(err, "kivoagent: the monitor counter %s %s; the count starts again\n", path.c_str(), opened.why.c_str());
    }
    return;
  }
  const int fd = opened.fd;
  char text[32] = {};
  const ssize_t length = read(fd, text, sizeof(text) - 1);
  close(fd);
  char* end = nullptr;
  const long count = length > 0 ? strtol(text, &end, 10) : -1;
  if (length <= 0 || count < 0 || count > INT_MAX || (*end != '\n' && *end != '\0')) {
    return;
  }
  KivoAgSetCookie(instance.c_str(), new int(static_cast<int>(count)));
}

void SaveCounter(const std::string& instance, FILE* err) {
  const std::string path = CounterPath(instance);
  const std::string directory = fs::path(path).parent_path().string();
  const std::string wrong = PreparePrivateDirectory(directory);
  if (!wrong.empty()) {
    fprintf(err, "kivoagent: cannot keep the monitor counter in %s: its directory %s %s\n", path.c_str(),
            directory.c_str(), wrong.c_str());
    return;
  }
  const int* counter = static_cast<const int*>(kivoagfw::Cookie(instance));
  if (counter == nullptr) {
    unlink(path.c_str());
    return;
  }
  std::string error;
  if (!ReplaceFile(path, std::to_string(*counter) + "\n", 0644, &error)) {
    fprintf(err, "kivoagent: cannot keep the monitor counter in %s: %s\n", path.c_str(), error.c_str());
  }
}

}  // namespace kivoagent::ocf
