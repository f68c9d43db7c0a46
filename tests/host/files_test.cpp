// Tests of the files a local user may influence, as root meets them: a FIFO at the password file or
// at the monitor counter never stalls an action, HA_RSCTMP is made private and never followed
// through another user's link, another user's log, a config others can write and an existing
// demo directory are refused, and the agent library loaded is the one that was checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "../platform/account.h"
#include "engine_support.h"
#include "host_fixtures.h"
#include "password.h"
#include "typefile.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each action here ends within a second or two; an open that waits for a FIFO's peer never ends.
const auto kActionLimit = 40s;

mode_t ModeOf(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

// The fixture account's uid, when the suite runs as root with it.
std::optional<uid_t> AccountUid(const std::optional<TestAccount>& account) {
  if (!account) return std::nullopt;
  const struct passwd* entry = getpwnam(account->narrowUser.c_str());
  if (entry == nullptr) return std::nullopt;
  return entry->pw_uid;
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    mqsim_test::Installation::Options options;
    options.time_scale = host_test::kTimeScale;
    mq_ = std::make_unique<mqsim_test::Installation>(options);
    ASSERT_EQ(mq_->CreateQm("QM1").exit_code, 0);
    uid_ = AccountUid(account_);
  }
  void TearDown() override { mq_.reset(); }

  // The OCF variables of a monitor of QM1 (its installation; MQUser `nobody`: nothing here logs
  // on successfully, and nothing needs to), with `changed` over them.
  std::vector<std::string> OcfVariables(const std::map<std::string, std::string>& changed = {}) const {
    std::map<std::string, std::string> variables = {
        {"OCF_RESOURCE_INSTANCE", "mq1"},
        {"OCF_RESKEY_CRM_meta_timeout", "20000"},
        {"OCF_RESKEY_CRM_meta_interval", "0"},
        {"HA_RSCTMP", dir_ + "/rsc"},
        {"OCF_RESKEY_QueueManager", "QM1"},
        {"OCF_RESKEY_Home", mq_->home()},
        {"OCF_RESKEY_MQVer", "7.0"},
        {"OCF_RESKEY_MQDomain", "."},
        {"OCF_RESKEY_MQUser", "nobody"},
        {"OCF_RESKEY_MQPassword", kivoagent::EncodePassword("not-a-password")},
        {"OCF_RESKEY_SecondLevelMonitor", "0"},
    };
    for (const auto& [name, value] : changed) variables[name] = value;
    std::vector<std::string> environment = host_test::HostEnvironment();
    for (const auto& [name, value] : variables) environment.push_back(name + "=" + value);
    return environment;
  }
  mqsim_test::RunResult Host(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
    return mqsim_test::RunProgram(KIVOAGENT_PATH, arguments, std::nullopt, kActionLimit, environment);
  }
  mqsim_test::RunResult Ocf(const std::string& action, const std::map<std::string, std::string>& changed = {}) {
    return Host({"ocf", action}, OcfVariables(changed));
  }

  host_test::TempDir temp_{"files"};
  const std::string dir_ = temp_.Path();
  std::unique_ptr<mqsim_test::Installation> mq_;
  const std::optional<TestAccount> account_ = LoadTestAccount();
  std::optional<uid_t> uid_;
};

// Finding: a FIFO as MQPasswordFile held every action, stop included, in open() past its timeout.
TEST_F(FilesTest, AFifoAsPasswordFileEndsEveryActionAtOnce) {
  const std::string fifo = dir_ + "/password";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Row {
    const char* action;
    int exitCode;
    bool reason;  // an exit reason names the file
  };
  // Stop takes down what runs whatever else is wrong: nothing runs, so it succeeds.
  for (const Row& row : {Row{"start", 6, true}, Row{"monitor", 6, true}, Row{"validate-all", 6, true},
                         Row{"stop", 0, false}}) {
    SCOPED_TRACE(row.action);
    const mqsim_test::RunResult result =
        Ocf(row.action, {{"OCF_RESKEY_MQPassword", ""}, {"OCF_RESKEY_MQPasswordFile", fifo}});
    EXPECT_FALSE(result.timed_out) << "still waiting after " << kActionLimit.count() << " s";
    if (result.timed_out) continue;
    EXPECT_EQ(result.exit_code, row.exitCode) << result.output;
    if (row.reason) {
      EXPECT_NE(result.output.find("ocf-exit-reason:MQPasswordFile " + fifo + " is not a regular file"),
                std::string::npos)
          << result.output;
    }
  }
  EXPECT_TRUE(S_ISFIFO(ModeOf(fifo)));
}

// Findings: a FIFO at the counter's name (or its .new) under HA_RSCTMP hung the monitor; under
// umask 000 a missing HA_RSCTMP was made 0777; HA_RSCTMP as another user's link was followed.
// Each row runs the counting monitor of a running queue manager, which reads and keeps the counter.
TEST_F(FilesTest, TheMonitorCounterAndItsDirectoryCannotBePlantedOrWidened) {
  ASSERT_EQ(mq_->StartQm("QM1").exit_code, 0);
  const std::string counter = "/kivo-WebSphereMQ-mq1.monitor-count";
  struct Row {
    const char* name;
    std::string directory;                      // HA_RSCTMP
    std::function<void()> plant;                // what stands there before the monitor
    std::function<void(const std::string&)> check;  // given the monitor's output
    bool needsAccount = false;
  };
  const std::string rsc = dir_ + "/rsc";
  const std::string userDirectory = dir_ + "/user";
  const std::vector<Row> rows = {
      {"FIFO at the counter's name", rsc,
       [&] {
         ASSERT_EQ(mkdir(rsc.c_str(), 0700), 0);
         ASSERT_EQ(mkfifo((rsc + counter).c_str(), 0666), 0);
       },
       [&](const std::string& output) {
         EXPECT_NE(output.find("the monitor counter " + rsc + counter + " is a FIFO; the count starts again"),
                   std::string::npos)
             << output;
         EXPECT_TRUE(S_ISREG(ModeOf(rsc + counter)));  // replaced by the counter kept
       }},
      {"FIFO at the counter's .new", rsc,
       [&] {
         ASSERT_EQ(mkdir(rsc.c_str(), 0700), 0);
         ASSERT_EQ(mkfifo((rsc + counter + ".new").c_str(), 0666), 0);
       },
       [&](const std::string&) {
         EXPECT_TRUE(S_ISREG(ModeOf(rsc + counter)));
         EXPECT_TRUE(S_ISFIFO(ModeOf(rsc + counter + ".new")));  // never opened
       }},
      {"missing HA_RSCTMP under umask 000", dir_ + "/made", [] {},
       [&](const std::string&) {
         EXPECT_EQ(ModeOf(dir_ + "/made") & 07777, 0700u);
         EXPECT_TRUE(S_ISREG(ModeOf(dir_ + "/made" + counter)));
       }},
      {"HA_RSCTMP a link of the fixture account", dir_ + "/link",
       [&] {
         ASSERT_EQ(mkdir(userDirectory.c_str(), 0755), 0);
         ASSERT_EQ(chown(userDirectory.c_str(), *uid_, static_cast<gid_t>(-1)), 0);
         ASSERT_EQ(symlink(userDirectory.c_str(), (dir_ + "/link").c_str()), 0);
         ASSERT_EQ(lchown((dir_ + "/link").c_str(), *uid_, static_cast<gid_t>(-1)), 0);
       },
       [&](const std::string& output) {
         EXPECT_NE(output.find("cannot keep the monitor counter in " + dir_ + "/link" + counter + ": its directory " +
                               dir_ + "/link is reached through the symbolic link " + dir_ +
                               "/link, which is owned by another user (uid " + std::to_string(*uid_) + ")"),
                   std::string::npos)
             << output;
         EXPECT_TRUE(fs::is_empty(userDirectory));  // nothing written where the user pointed
       },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needsAccount && !uid_) {
      continue;  // the suite does not run as root with the test account
    }
    std::error_code ignored;
    fs::remove_all(rsc, ignored);
    row.plant();
    const mode_t saved = umask(0);  // the host inherits it
    const mqsim_test::RunResult result =
        Ocf("monitor", {{"HA_RSCTMP", row.directory},
                        {"OCF_RESKEY_CRM_meta_interval", "10000"},
                        {"OCF_RESKEY_SecondLevelMonitor", "2"}});
    umask(saved);
    EXPECT_FALSE(result.timed_out) << "still waiting after " << kActionLimit.count() << " s";
    if (!result.timed_out) row.check(result.output);
  }
}

// Findings: root appended to a --log file another user created; `run` as root loaded the agent a
// config of mode 0666 named; `demo --keep` worked in a directory that stood already (a user's).
TEST_F(FilesTest, ALogOfAnotherUserAWritableConfigAndAnExistingDemoDirectoryAreRefused) {
  if (!uid_) GTEST_SKIP() << "no test account (the suite does not run as root)";
  const std::string config = dir_ + "/agent.toml";
  const std::string writable = dir_ + "/writable.toml";
  const std::string log = dir_ + "/user.log";
  const std::string keep = dir_ + "/keep";
  std::string error;
  ASSERT_TRUE(kivoagent::ReplaceFile(config, host_test::kOfflineConfig, 0600, &error)) << error;
  ASSERT_TRUE(kivoagent::ReplaceFile(writable, host_test::kOfflineConfig, 0666, &error)) << error;
  ASSERT_TRUE(kivoagent::ReplaceFile(log, "the user's own lines\n", 0644, &error)) << error;
  ASSERT_EQ(chown(log.c_str(), *uid_, static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(mkdir(keep.c_str(), 0755), 0);
  ASSERT_EQ(chown(keep.c_str(), *uid_, static_cast<gid_t>(-1)), 0);
  const std::vector<std::string> engine = {"--state", dir_ + "/state.json", "--run-dir", dir_};
  struct Row {
    const char* name;
    std::vector<std::string> arguments;
    int exitCode;
    std::string said;
  };
  const std::vector<Row> rows = {
      {"--log of the fixture account",
       {"run", "--config", config, "--log", log},
       2,
       "cannot open the log " + log + ": it is owned by another user (uid " + std::to_string(*uid_) + ")"},
      {"config of mode 0666", {"run", "--config", writable}, 2, writable + " is writable by group or others (mode 0666)"},
      {"demo --keep with a directory that stands", {"demo", "--keep", keep}, 1,
       "--keep needs a new directory, which the demo creates: " + keep + ": File exists"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> arguments = row.arguments;
    if (arguments[0] == "run") arguments.insert(arguments.end(), engine.begin(), engine.end());
    const mqsim_test::RunResult result = Host(arguments, host_test::HostEnvironment());
    EXPECT_FALSE(result.timed_out) << "still running after " << kActionLimit.count() << " s:\n" << result.output;
    if (result.timed_out) continue;
    EXPECT_EQ(result.exit_code, row.exitCode) << result.output;
    EXPECT_NE(result.output.find(row.said), std::string::npos) << result.output;
  }
  EXPECT_EQ(host_test::ReadAll(log), "the user's own lines\n");
  EXPECT_TRUE(fs::is_empty(keep));
}

// Answers the permission events of opens of the marked files: the first open by the test's own
// child runs `act` before it is let through, so that the child's next step meets what `act` made.
class OpenGate {
 public:
  OpenGate(const std::vector<std::string>& files, std::function<void()> act) : act_(std::move(act)) {
    fd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    for (const std::string& file : files) {
      if (fd_ >= 0 && fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, file.c_str()) != 0) {
        close(fd_);
        fd_ = -1;
      }
    }
    if (fd_ >= 0) thread_ = std::thread([this] { Serve(); });
  }
  ~OpenGate() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool Ready() const { return fd_ >= 0; }
  bool Acted() const { return acted_; }

 private:
  void Serve() {
    alignas(fanotify_event_metadata) char buffer[4096];
    while (!stop_) {
      struct pollfd ready = {fd_, POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0) continue;
      const ssize_t length = read(fd_, buffer, sizeof(buffer));
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (ssize_t left = length; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        if (event->fd < 0) continue;
        const std::optional<harness::ProcStat> opener = harness::ReadProcStat(event->pid);
        if (!acted_ && opener && opener->ppid == getpid()) {
          act_();
          acted_ = true;
        }
        struct fanotify_response response = {event->fd, FAN_ALLOW};
        if (write(fd_, &response, sizeof(response)) < 0) {
          // The opener waits for an answer until this descriptor closes; it is let through then.
        }
        close(event->fd);
      }
    }
  }

  int fd_ = -1;
  std::function<void()> act_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> acted_{false};
};

// Finding: the OCF `agent` was checked by path and loaded by path; a link swapped from root's
// library to a user's one between the two got the user's library run as root. Here the swap is
// made exactly at an open of the host (a permission event holds the open until the link is
// swapped): when it reads the type file beside the library (after the old check, before the old
// load), and right when it opens the library itself. The user's library never runs: the library
// checked is the one loaded.
TEST_F(FilesTest, ALinkSwappedToAUsersLibraryDuringTheLoadNeverRunsIt) {
  if (!uid_) GTEST_SKIP() << "no test account (the suite does not run as root)";
  const std::string real = fs::canonical(KIVO_AGENT_PATH).string();
  const std::string typeFile = kivoagent::TypeFileBeside(real, "WebSphereMQ");
  const std::string userDirectory = dir_ + "/user";
  const std::string userLibrary = userDirectory + "/libwebspheremq.so";
  ASSERT_EQ(mkdir(userDirectory.c_str(), 0755), 0);
  fs::copy_file(USER_AGENT_PATH, userLibrary);
  ASSERT_EQ(chown(userDirectory.c_str(), *uid_, static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(chown(userLibrary.c_str(), *uid_, static_cast<gid_t>(-1)), 0);
  const std::string link = dir_ + "/libwebspheremq.so";
  auto pointAt = [&](const std::string& target) {
    const std::string fresh = link + ".new";
    unlink(fresh.c_str());
    ASSERT_EQ(symlink(target.c_str(), fresh.c_str()), 0);
    ASSERT_EQ(rename(fresh.c_str(), link.c_str()), 0);
  };
  struct Row {
    const char* name;
    std::string gated;  // the file whose first open by the host swaps the link
    int exitCode;
  };
  // Read after the library was opened, the type file is the checked library's: the real agent is
  // loaded and answers (QM1 is not running: 7). Swapped while the library is being opened, the
  // type file beside what the link names now lies in the user's directory and is refused (5).
  for (const Row& row : {Row{"swapped when the type file is read", typeFile, 7},
                         Row{"swapped when the library is opened", real, 5}}) {
    SCOPED_TRACE(row.name);
    pointAt(real);
    OpenGate gate({row.gated}, [&] { pointAt(userLibrary); });
    ASSERT_TRUE(gate.Ready()) << "fanotify: " << strerror(errno);
    const mqsim_test::RunResult result = Ocf("monitor", {{"OCF_RESKEY_agent", link}});
    EXPECT_FALSE(result.timed_out);
    EXPECT_TRUE(gate.Acted());
    EXPECT_EQ(result.output.find("the user's library ran"), std::string::npos) << result.output;
    EXPECT_EQ(result.exit_code, row.exitCode) << result.output;
  }
}

}  // namespace
