// Shared pieces of the agent's tests: the capture of everything that reaches the framework, a
// resource's argument values in the order of the type file, temporary installation directories, and running a scenario in a
// fresh child process (the process-wide COM security can be set only once per process).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../framework/capture_fixture.h"
#include "kivoagfw_host.h"
#include "typefile.h"

// Runs an action for every record whose text starts with a prefix, on the thread that wrote it, so
// that a test can change the world at an exact step of a call. Add it with kivoagfw::AddSink.
class TraceHook : public kivoagfw::Sink {
 public:
  TraceHook(std::string prefix, std::function<void(const std::string& text)> action)
      : prefix_(std::move(prefix)), action_(std::move(action)) {}
  void Write(const kivoagfw::LogRecord& record) override {
    if (record.text.rfind(prefix_, 0) == 0) action_(record.text);
  }

 private:
  std::string prefix_;
  std::function<void(const std::string& text)> action_;
};

// The agent's resource type as its type file (KIVO_TYPE_FILE) describes it, read once.
inline const kivoagent::TypeDefinition& AgentType() {
  static const kivoagent::TypeDefinition type = [] {
    kivoagent::TypeDefinition read;
    std::string error;
    if (!kivoagent::ReadTypeFile(KIVO_TYPE_FILE, &read, &error)) ADD_FAILURE() << error;
    return read;
  }();
  return type;
}

// A resource's argument values, with names for the ones tests change. The list is laid out by the
// type file: its order, and its default for an attribute that has no name here.
struct ArgValues {
  std::string resLogLevel = "INFO";
  std::string state = "0";
  std::string iState = "0";
  std::string queueManager = "QM1";
  std::string commandServer = "0";
  std::string domain = ".";
  std::string user = "mqm";
  std::string password = "";
  std::string version = "7.0";
  std::string home = "/nonexistent/mq";
  std::string secondLevelMonitor = "0";
  std::string monitorProgram = "";

  std::vector<std::string> List() const {
    const std::map<std::string, const std::string*> named = {
        {"ResLogLevel", &resLogLevel},   {"State", &state},       {"IState", &iState},
        {"QueueManager", &queueManager}, {"CommandServer", &commandServer},
        {"MQDomain", &domain},           {"MQUser", &user},       {"MQPassword", &password},
        {"MQVer", &version},             {"Home", &home},         {"SecondLevelMonitor", &secondLevelMonitor},
        {"MonitorProgram", &monitorProgram}};
    const kivoagent::TypeDefinition& type = AgentType();
    for (const auto& [name, value] : named) {
      if (type.Attribute(name) == nullptr) ADD_FAILURE() << "the type file has no attribute " << name;
    }
    std::vector<std::string> list;
    for (const kivoagent::TypeAttribute& attribute : type.attributes) {
      const auto found = named.find(attribute.name);
      list.push_back(found != named.end() ? *found->second : attribute.defaultValue);
    }
    return list;
  }
};

// An MQ installation directory with the given programs in its bin directory, removed afterwards.
class TempInstallation {
 public:
  explicit TempInstallation(const std::vector<std::string>& programs) {
    char pattern[] = "/tmp/kivo-mq-XXXXXX";
    root_ = mkdtemp(pattern);
    std::filesystem::create_directories(root_ + "/bin");
    for (const std::string& program : programs) {
      std::ofstream(root_ + "/bin/" + program) << "#!/bin/sh\n";
    }
  }
  ~TempInstallation() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  const std::string& Root() const { return root_; }

 private:
  std::string root_;
};

// Runs the body in a forked child and expects it to pass there; the child's failures are printed
// by the child itself.
template <class Body>
void InFreshProcess(Body body) {
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  ASSERT_GE(child, 0) << "fork failed";
  if (child == 0) {
    body();
    fflush(stdout);
    fflush(stderr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child process did not end normally (status " << status << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the scenario failed in the child process (see its output above)";
}
