// Shared pieces of the end-to-end tests: the time scale they run at, the one agent library each
// test process loads and starts, and the fixtures that call it as the test account.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../agent/agent_support.h"
#include "../platform/account.h"
#include "kivoagfw_host.h"
#include "kivoapi_host.h"
#include "mqsim_fixture.h"
#include "password.h"
#include "winplat/testing.h"

namespace integration {

// Time runs this many times faster for the agent and for mqsim: a 5000 ms poll lasts 250 ms.
const int kTimeScale = 20;

// The test program's run, at the tests' time scale: set before the platform's clock is first
// read, and inherited by mqsim's programs through the runner.
inline int RunTests(int argc, char** argv) {
  setenv("WINPLAT_TIME_SCALE", std::to_string(kTimeScale).c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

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

// The options of an installation whose programs run at the tests' time scale.
inline mqsim_test::Installation::Options ScaledOptions() {
  mqsim_test::Installation::Options options;
  options.time_scale = kTimeScale;
  return options;
}

// Runs actions as records reach the framework, on the agent's thread, so that a test changes the
// world at an exact step of an operation: `hook` for every record, each of `hooks` for the
// records whose text starts with its prefix.
class HookSink : public kivoagfw::Sink {
 public:
  void Write(const kivoagfw::LogRecord& record) override {
    if (hook) hook(record);
    for (auto& [prefix, action] : hooks)
      if (record.text.rfind(prefix, 0) == 0) action(record);
  }
  std::function<void(const kivoagfw::LogRecord&)> hook;
  std::vector<std::pair<std::string, std::function<void(const kivoagfw::LogRecord&)>>> hooks;
};

// The agent called end to end as the cluster would: the test account is the resource's user,
// the cluster knows the timeouts before the agent's start-up reads them and watches for changes,
// the agent runs on the stepping clock, and the capture holds the records of the last call.
// Skipped where there is no test account.
class AgentTest : public CaptureFixture {
 protected:
  void SetUp() override {
    CaptureFixture::SetUp();
    account_ = LoadTestAccount();
    if (!account_) GTEST_SKIP() << "no test account (the suite does not run as root)";
    clearPassword_ = std::string(account_->password.begin(), account_->password.end());
    values_.resLogLevel = "TRACE";
    values_.user = account_->narrowUser;
    values_.password = kivoagent::EncodePassword(clearPassword_);
    SetTimeouts(120, 60, 30, 60);
    SharedAgent();
    StepClockForTheTest();
    kivoagfw::AddSink(stepper_);
  }
  void TearDown() override {
    // The clear password never reaches the framework, in a message, a trace or a dump.
    if (account_) {
      for (const kivoagfw::LogRecord& record : sink->Records()) {
        EXPECT_EQ(record.text.find(clearPassword_), std::string::npos) << record.text;
      }
    }
    kivoagfw::RemoveSink(stepper_);
    winplat::testing::UnfreezeClock();
    winplat::testing::ClearFaults();
    CaptureFixture::TearDown();
  }

  static void SetTimeouts(int online, int offline, int monitor, int clean) {
    kivoapi::SetTypeAttribute(kType, "OnlineTimeout", online);
    kivoapi::SetTypeAttribute(kType, "OfflineTimeout", offline);
    kivoapi::SetTypeAttribute(kType, "MonitorTimeout", monitor);
    kivoapi::SetTypeAttribute(kType, "CleanTimeout", clean);
  }

  // One entry-point call with the resource's current values; the capture holds only its records.
  int64_t Call(kivoagfw::EntryPoint entryPoint, int reason = 0) {
    sink->Clear();
    std::optional<int64_t> result = SharedAgent().Call(entryPoint, resource_, values_.List(), reason);
    EXPECT_TRUE(result.has_value());
    return result.value_or(-1);
  }

  // What the call traced, line by line as it went. The dump at the end of a call holds the same
  // lines but is bounded: every process check traces each process of the machine, so on a busy
  // machine the oldest lines of a long call are dropped from it.
  std::vector<std::string> Dump() const { return Texts(KIVOAG_TAG_TRACE); }
  bool InDump(const std::string& text) const {
    for (const std::string& line : Dump())
      if (line == text) return true;
    return false;
  }

  // Hands an installation to the account, as an MQ administrator's would be.
  void HandToAccount(const std::string& home) const {
    ASSERT_EQ(std::system(("chown -R " + account_->narrowUser + " '" + home + "'").c_str()), 0);
  }

  std::optional<TestAccount> account_;
  std::string clearPassword_;
  ArgValues values_;
  std::shared_ptr<BusyCheckStepper> stepper_ = std::make_shared<BusyCheckStepper>();
  std::string resource_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

// The agent against queue manager QM1 of an installation of the test's own, created stopped
// and owned by the account, with hooks into the agent's records.
class QueueManagerTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    hooks_ = std::make_shared<HookSink>();
    kivoagfw::AddSink(hooks_);
    mq_ = std::make_unique<mqsim_test::Installation>(ScaledOptions());
    ASSERT_EQ(mq_->CreateQm("QM1").exit_code, 0);
    HandToAccount(mq_->home());
    values_.home = mq_->home();
  }
  void TearDown() override {
    if (hooks_) kivoagfw::RemoveSink(hooks_);
    mq_.reset();
    AgentTest::TearDown();
  }

  std::map<std::string, pid_t> Processes() { return mq_->Processes("QM1"); }

  std::shared_ptr<HookSink> hooks_;
  std::unique_ptr<mqsim_test::Installation> mq_;
};

}  // namespace integration
