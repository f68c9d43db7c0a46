// Shared pieces of the end-to-end tests: the time scale they run at and the one agent library
// each test process loads and starts.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kivoagfw_host.h"
#include "mqsim_fixture.h"
#include "winplat/testing.h"

namespace integration {

// Time runs this many times faster for the agent and for mqsim: a 5000 ms poll lasts 250 ms.
const int kTimeScale = 20;

// The agent's clock moves only by its waits that run out (each after its scaled real share), so
// what a logon, a fork or an exec really costs on a busy machine never counts against a budget:
// every elapsed time an operation sees is the sum of its sleeps and timed-out waits. The
// commands it runs are real processes on their own scaled clocks, and they get that real share.
inline void StepClockForTheTest() { winplat::testing::StepClock(); }

// Clean's checks after a graceful stop follow one another without a pause until its allotment is
// used up, which on a stepping clock would never happen: each check moves the clock on by this
// exact step, as the check would take time on a running clock.
class BusyCheckStepper : public kivoagfw::Sink {
 public:
  static constexpr uint64_t kStepMs = 1000;
  void Write(const kivoagfw::LogRecord& record) override {
    if (winplat::testing::ClockStepping() && record.text.rfind("Time elapsed since Stop started is [", 0) == 0)
      winplat::testing::AdvanceClock(kStepMs);
  }
};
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

// An mqsim installation made inside `parent`, which it creates (readable by everyone) and removes:
// a test chooses how the installation's path stands to another path.
class InstallationInside {
 public:
  InstallationInside(const std::string& parent, const mqsim_test::Installation::Options& options) : parent_(parent) {
    std::filesystem::create_directories(parent_);
    std::filesystem::permissions(parent_, std::filesystem::perms(0755));
    const char* previous = std::getenv("TMPDIR");
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    setenv("TMPDIR", parent_.c_str(), 1);
    try {
      mq_ = std::make_unique<mqsim_test::Installation>(options);
    } catch (...) {
      Restore(saved);
      throw;
    }
    Restore(saved);
  }
  ~InstallationInside() {
    mq_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(parent_, ignored);
  }
  mqsim_test::Installation& operator*() { return *mq_; }
  mqsim_test::Installation* operator->() { return mq_.get(); }

 private:
  static void Restore(const std::optional<std::string>& saved) {
    if (saved) {
      setenv("TMPDIR", saved->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  std::string parent_;
  std::unique_ptr<mqsim_test::Installation> mq_;
};

}  // namespace integration
