// What an entry point adds to the work it wraps, and what one trace message costs: the monitor
// entry point without deep checks against the process check alone over the same process table,
// and one trace Log call on one thread and on eight threads at once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "mqsim_fixture.h"
#include "webspheremq.h"
#include "webspheremqagent.h"
#include "webspheremqattrib.h"
#include "webspheremqlog.h"
#include "webspheremqutil.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double MedianMs(int runs, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Median cost of one Log call in nanoseconds, over batches of `batch` calls on this thread.
double LogCallNs(int batches, int batch) {
  g_KLibLogger.StartThreadLog();
  std::vector<double> perCall;
  for (int b = 0; b < batches; ++b) {
    auto start = Clock::now();
    for (int i = 0; i < batch; ++i)
      g_KLibLogger.Log("bench", __LINE__, "ProcessCheck", L"ProcessCheck::Getting ExeName for process with pid [%u].",
                       static_cast<unsigned>(i));
    perCall.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / batch);
    g_KLibLogger.EndThreadLog();
  }
  std::sort(perCall.begin(), perCall.end());
  return perCall[perCall.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 21;
  mqsim_test::Installation mq;
  if (mq.CreateQm("QM1").exit_code != 0 || mq.StartQm("QM1").exit_code != 0) {
    std::fprintf(stderr, "bench: could not start the queue manager\n");
    return 1;
  }
  g_KLibLogger.SetLogImpl(&g_WebsphereMQLog);

  // The monitor entry point as the framework calls it: arguments decoded, validated, the process
  // check, the state mapped, the trace queue ended.
  // The list in the agent's own order: these values by name, 0 or empty for the rest.
  const std::map<std::string, std::string> given = {{"ResLogLevel", "INFO"}, {"QueueManager", "QM1"},
                                                    {"MQDomain", "."},       {"MQUser", "mqm"},
                                                    {"MQVer", "7.0"},        {"Home", mq.home()},
                                                    {"SecondLevelMonitor", "0"}};
  std::vector<std::string> values;
  for (int i = 0; i < kArgListEntries; ++i) {
    const CWebsphereMQAttrib::Field& field = CWebsphereMQAttrib::kFields[i];
    const auto found = given.find(field.name);
    values.push_back(found != given.end() ? found->second : field.kind == CWebsphereMQAttrib::kInteger ? "0" : "");
  }
  std::vector<const char*> list;
  for (const std::string& v : values) list.push_back(v.c_str());
  list.push_back(nullptr);
  int state = -1;
  double entry = MedianMs(runs, [&] { state = WebsphereMQMonitor("mq1", const_cast<const char**>(list.data())); });
  std::wstring home(mq.home().begin(), mq.home().end());
  int check = -1;
  g_KLibLogger.StartThreadLog();
  double alone = MedianMs(runs, [&] {
    CWebsphereMQAttrib attrib;
    attrib.Home = home;
    attrib.QueueManager = L"QM1";
    DWORD pid = 0;
    check = ProcessCheck(attrib, pid);
    g_KLibLogger.EndThreadLog();
  });
  std::printf("monitor entry point %.2f ms (state %d), process check alone %.2f ms (%d): %.3fx\n", entry, state, alone,
              check, entry / alone);

  double one = LogCallNs(51, 2000);
  std::vector<double> eight(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { eight[t] = LogCallNs(51, 2000); });
  for (auto& th : threads) th.join();
  std::sort(eight.begin(), eight.end());
  std::printf("one trace Log call: %.0f ns on one thread; with 8 threads at once %.0f ns (median of threads), %.0f ns "
              "(slowest thread)\n",
              one, eight[4], eight[7]);
  return 0;
}
