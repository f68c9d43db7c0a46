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

// This process's scratch directory: a program's folder holding the agent's type file beside a
// stand-in for the agent library, which the loader finds as it finds an installed one.
const std::string& ScratchDirectory() {
  static const std::string path = [] {
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("kivo-fuzz-config-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory);
    std::filesystem::copy_file(KIVO_TYPE_FILE, directory / "webspheremq.type.toml",
                               std::filesystem::copy_options::overwrite_existing);
    std::ofstream(directory / "libwebspheremq.so");
    return directory.string();
  }();
  return path;
}

// The loader reads a file: each input is written to this process's own scratch file.
const std::string& ScratchFile() {
  static const std::string path = ScratchDirectory() + "/agent.toml";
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
  const bool loaded = kivoagent::LoadConfig(ScratchFile(), ScratchDirectory() + "/kivoagent", &config, &error) ==
                      kivoagent::LoadResult::Loaded;
  std::remove(ScratchFile().c_str());
  if (!loaded) {
    if (error.empty()) Fail("a refused configuration has no message");
    return 0;
  }
  for (const auto& [name, resource] : config.resources) {
    if (config.types.count(resource.type) == 0) Fail("a resource names a type that is not configured");
    if (resource.restartLimit < 0) Fail("a restart limit is negative");
    const kivoagent::TypeDefinition& definition = *config.types.at(resource.type).definition;
    for (const auto& [key, value] : resource.values) {
      const kivoagent::TypeAttribute* attribute = definition.Attribute(key);
      if (attribute == nullptr || attribute->host) Fail("a resource holds an attribute it may not configure");
      if (!kivoagent::CheckAttributeValue(*attribute, value).empty()) Fail("an attribute value is not of its kind");
    }
  }
  for (const auto& [name, type] : config.types) {
    if (type.monitorInterval < 1 || type.offlineMonitorInterval < 1) Fail("a monitor interval is not positive");
    if (type.timeouts.size() != type.definition->timeouts.size()) Fail("a type lacks a timeout");
    for (const auto& [timeout, seconds] : type.timeouts) {
      if (seconds < 1) Fail("a timeout is not positive");
    }
  }
  return 0;
}
