// Shared pieces of the end-to-end tests: the time scale they run at and the one agent library
// each test process loads and starts.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "kivoagfw_host.h"

namespace integration {

// Time runs this many times faster for the agent and for mqsim: a 5000 ms poll lasts 250 ms.
const int kTimeScale = 20;
const char kType[] = "WebSphereMQ";

// The agent is started once per process: the process-wide COM security can be set only once.
inline kivoagfw::AgentLibrary& SharedAgent() {
  static std::unique_ptr<kivoagfw::AgentLibrary> agent = [] {
    std::string error;
    std::unique_ptr<kivoagfw::AgentLibrary> loaded = kivoagfw::AgentLibrary::Load(KIVO_AGENT_PATH, &error);
    if (!loaded) {
      ADD_FAILURE() << error;
      std::abort();
    }
    loaded->Startup();
    return loaded;
  }();
  return *agent;
}

}  // namespace integration
