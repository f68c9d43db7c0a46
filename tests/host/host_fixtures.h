// Small fixtures shared by the host's tests: a temporary directory that goes with its owner, and
// a configuration whose one resource the engine can monitor without logging on anywhere.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

namespace host_test {

// A fresh directory /tmp/kivoagent-TAG-XXXXXX, removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& tag) {
    std::string pattern = "/tmp/kivoagent-" + tag + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp " << pattern << " failed";
      return;
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Its installation is absent, so every monitor finds the resource offline, and it is not started.
inline const char kOfflineConfig[] = R"([types.WebSphereMQ]
MonitorInterval = 10
OfflineMonitorInterval = 10

[resources.mq1]
type = "WebSphereMQ"
QueueManager = "QM1"
MQDomain = "."
MQUser = "nobody"
MQVer = "7.0"
Home = "/nonexistent/mq"
AutoStart = false
)";

// The variables of one `kivoagent ocf ACTION` for a usable resource mq1 over queue manager QM1 of
// the installation at `home` (as the account nobody), on the stepping clock, its counter and
// scratch files under `rsctmp`; a caller appends what its case replaces or adds (a later entry wins).
inline std::vector<std::string> OcfResourceVariables(const std::string& home, const std::string& rsctmp) {
  return {"WINPLAT_CLOCK=step",
          "HA_RSCTMP=" + rsctmp,
          "OCF_RESOURCE_INSTANCE=mq1",
          "OCF_RESKEY_CRM_meta_timeout=20000",
          "OCF_RESKEY_QueueManager=QM1",
          "OCF_RESKEY_Home=" + home,
          "OCF_RESKEY_MQVer=7.0",
          "OCF_RESKEY_MQDomain=.",
          "OCF_RESKEY_MQUser=nobody"};
}

}  // namespace host_test
