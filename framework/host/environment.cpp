// The host's clean environment: only the locale, the time zone and the platform's settings of
// the caller survive, and PATH is a fixed system value.
#include "environment.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "winplat/clockinfo.h"

// Rebuilds the process environment from a short list of permitted names and answers questions
// about what the caller had set. ResetEnvironment walks environ once and keeps, sets aside or
// drops each variable, then clears the environment and fills it again. The variables set aside go
// into a function-local map that OcfVariable reads, so it finds nothing until the reset has run.
// StandardErrorIsJournal reads the live environment and therefore has to be asked first.
extern char** environ;

namespace kivoagent {

const char kCleanPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool kSanitizerBuild = true;
#else
const bool kSanitizerBuild = false;
#endif

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::map<std::string, std::string>& OcfVariables() {
  static std::map<std::string, std::string> variables;
  return variables;
}

}  // namespace

// The pointer leads into the map's own string, so it holds only while that entry is not written
// again. An unset variable gives null, a variable set to nothing gives an empty string.
const char* OcfVariable(const std::string& name) {
  auto found = OcfVariables().find(name);
  return found == OcfVariables().end() ? nullptr : found->second.c_str();
}

bool KeptVariable(const std::string& name) {
  if (name == "LANG" || name == "TZ" || StartsWith(name, "LC_") || StartsWith(name, "WINPLAT_")) {
    return true;
  }
  // A test build keeps its sanitizer's settings for the programs it starts.
  return kSanitizerBuild && (name == "ASAN_OPTIONS" || name == "UBSAN_OPTIONS" || name == "LSAN_OPTIONS" ||
                             name == "TSAN_OPTIONS");
}

bool StandardErrorIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  unsigned long long device = 0, inode = 0;
  struct stat info;
  // The variable alone proves nothing, since a child inherits it even when its standard error was
  // redirected; descriptor 2 has to be the same device and inode.
  return stream != nullptr && std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 && fstat(2, &info) == 0 &&
         static_cast<unsigned long long>(info.st_dev) == device && static_cast<unsigned long long>(info.st_ino) == inode;
}

void ResetEnvironment() {
  // Copies, because clearenv and setenv may invalidate the strings that environ points to.
  std::vector<std::pair<std::string, std::string>> kept;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    // Skips entries without "=" or with an empty name, which setenv would refuse.
    if (equals == nullptr || equals == *entry) {
      continue;
    }
    std::string name(*entry, static_cast<size_t>(equals - *entry));
    if (KeptVariable(name)) {
      kept.emplace_back(std::move(name), equals + 1);
    } else if (StartsWith(name, "OCF_") || StartsWith(name, "HA_")) {
      OcfVariables()[name] = equals + 1;
    }
  }
  clearenv();
  for (const auto& [name, value] : kept) {
    setenv(name.c_str(), value.c_str(), 1);
  }
  setenv("PATH", kCleanPath, 1);
}

std::string PlatformClockNotice() {
  std::string notice;
  const double scale = WinplatTimeScale();
  if (scale != 1.0) {
    char text[96];
    snprintf(text, sizeof(text), "platform time runs %g times as fast as real time (WINPLAT_TIME_SCALE)", scale);
    notice = text;
  }
  if (WinplatClockStepping()) {
    // With both notices the sentence reads on: "... as real time (WINPLAT_TIME_SCALE); it moves
    // only by ...".
    notice += std::string(notice.empty() ? "platform time" : "; it") +
              " moves only by the waits that run out (stepping clock, WINPLAT_CLOCK=step)";
  }
  return notice;
}

}  // namespace kivoagent
