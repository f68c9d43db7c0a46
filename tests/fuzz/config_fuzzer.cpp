// Fuzzes the host's configuration loader over arbitrary TOML: every file is read or refused
// with a message, and what is read holds together.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz property violated: %s\n", what);
  std::abort();
}

// The loader reads a file: each input is written to this process's own scratch file.
const std::string& ScratchFile() {
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("kivo-fuzz-config-" + std::to_string(getpid()) + ".toml")).string();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream file(ScratchFile(), std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  kivoagent::Config config;
  std::string error;
  const bool loaded = kivoagent::LoadConfig(ScratchFile(), &config, &error);
  std::remove(ScratchFile().c_str());
  if (!loaded) {
    if (error.empty()) Fail("a refused configuration has no message");
    return 0;
  }
  for (const auto& [name, resource] : config.resources) {
    if (config.types.count(resource.type) == 0) Fail("a resource names a type that is not configured");
    if (resource.restartLimit < 0) Fail("a restart limit is negative");
    const std::vector<std::string> values = kivoagent::ArgumentValues(resource, "0", "0");
    if (values.size() != kivoagent::WebSphereMQAttributes().size()) Fail("an argument list has the wrong length");
    for (const std::string& value : values) {
      if (value.find('\0') != std::string::npos) Fail("an argument value holds a NUL");
    }
  }
  for (const auto& [name, type] : config.types) {
    if (type.monitorInterval < 1 || type.offlineMonitorInterval < 1) Fail("a monitor interval is not positive");
    if (type.timeouts.size() != kivoagent::TypeTimeoutDefaults().size()) Fail("a type lacks a timeout");
    kivoagent::AgentPath(config, type, "/nonexistent/bin/kivoagent");
  }
  return 0;
}
