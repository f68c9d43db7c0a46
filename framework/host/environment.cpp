// The host's clean environment: only the locale, the time zone and the platform's settings of
// the caller survive, and PATH is a fixed system value.
#include "environment.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

extern char** environ;

namespace kivoagent {

const char kCleanPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool kSanitizerBuild = true;
#else
const bool kSanitizerBuild = false;
#endif

// The caller's whole environment, kept by ResetEnvironment for CallerVariable.
std::vector<std::pair<std::string, std::string>>* g_caller = nullptr;

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

bool KeptVariable(const std::string& name) {
  if (name == "LANG" || name == "TZ" || StartsWith(name, "LC_") || StartsWith(name, "WINPLAT_")) {
    return true;
  }
  // A test build keeps its sanitizer's settings for the programs it starts.
  return kSanitizerBuild &&
         (name == "ASAN_OPTIONS" || name == "UBSAN_OPTIONS" || name == "LSAN_OPTIONS" || name == "TSAN_OPTIONS");
}

bool StandardErrorIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  unsigned long long device = 0, inode = 0;
  struct stat info;
  return stream != nullptr && std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 && fstat(2, &info) == 0 &&
         static_cast<unsigned long long>(info.st_dev) == device &&
         static_cast<unsigned long long>(info.st_ino) == inode;
}

void ResetEnvironment() {
  std::vector<std::pair<std::string, std::string>> kept;
  auto* caller = new std::vector<std::pair<std::string, std::string>>;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (equals == nullptr || equals == *entry) {
      continue;
    }
    std::string name(*entry, static_cast<size_t>(equals - *entry));
    caller->emplace_back(name, equals + 1);
    if (KeptVariable(name)) {
      kept.emplace_back(std::move(name), equals + 1);
    }
  }
  clearenv();
  for (const auto& [name, value] : kept) {
    setenv(name.c_str(), value.c_str(), 1);
  }
  setenv("PATH", kCleanPath, 1);
  delete g_caller;
  g_caller = caller;
}

std::optional<std::string> CallerVariable(const std::string& name) {
  if (g_caller == nullptr) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  }
  for (const auto& [known, value] : *g_caller) {
    if (known == name) {
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace kivoagent
