// Tests of the framework calls an agent makes besides logging: registration of the entry-point
// table, the text and argument-list conversions, and the cookie store.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kivoagfw.h"
#include "kivoagfw_host.h"

namespace {

// Plays both agent and host: it registers an entry-point table, asks for wide strings and argument
// lists and stores cookies, then reads the outcome back through the host's side. Strings and lists
// handed out belong to the caller, who must release them with the matching delete call. The table,
// the cookies and planned failures are state of the whole process, so tests clear or use up what
// they set. Monitor and Shutdown here exist only to have their addresses compared.
int Monitor(const char*, KivoAgArgList) {
  return 1;
}
void Shutdown() {}

TEST(FrameworkCallsTest, RegistrationCopiesTheTable) {
  // A table left by an earlier test would spoil the check that the two refused calls store
  // nothing.
  kivoagfw::ForgetEntryPoints();
  // The braces set every slot to null, which is why the copy's online slot is expected to be null
  // further down.
  KivoAgEPStruct table{};
  table.monitor = Monitor;
  table.shutdown = Shutdown;
  EXPECT_NE(KivoAgRegisterEPStruct(2, &table), 0);  // unknown version
  EXPECT_NE(KivoAgRegisterEPStruct(1, nullptr), 0);
  EXPECT_FALSE(kivoagfw::RegisteredEntryPoints().has_value());

  ASSERT_EQ(KivoAgRegisterEPStruct(1, &table), 0);
  table.monitor = nullptr;  // the agent's table may change or go; the framework keeps its copy
  std::optional<KivoAgEPStruct> copy = kivoagfw::RegisteredEntryPoints();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->monitor, Monitor);
  EXPECT_EQ(copy->shutdown, Shutdown);
  EXPECT_EQ(copy->online, nullptr);

  kivoagfw::testing::FailCall("KivoAgRegisterEPStruct");
  // The table passed now has a null monitor, so still reading Monitor back proves that a failed
  // registration leaves the stored copy alone.
  EXPECT_NE(KivoAgRegisterEPStruct(1, &table), 0);
  EXPECT_EQ(kivoagfw::RegisteredEntryPoints()->monitor, Monitor);
  kivoagfw::ForgetEntryPoints();
}

TEST(FrameworkCallsTest, EncodeStringMakesAWideCopyWithinTheGivenLength) {
  // The length counts bytes including the terminator: "Grüße" is 7 bytes in UTF-8 and so is given
  // as 8. The length reported back counts wide characters without the terminator, 5 for the same
  // text. A byte that is not valid UTF-8 becomes one replacement character.
  struct Row {
    const char* text;
    unsigned int length;
    std::wstring expected;
  };
  const std::vector<Row> rows = {
      {"QM1", 4, L"QM1"},
      {"Grüße", 8, L"Grüße"},
      {"abcdef", 3, L"abc"},     // the length bounds the reading
      {"ab\0cd", 6, L"ab"},      // the terminator ends it
      {"", 1, L""},
      {"bad \xff byte", 11, L"bad \xFFFD byte"},
  };
  for (const Row& row : rows) {
    wchar_t* wide = nullptr;
    // 99 is no row's expected length, so an output that was never written is noticed.
    unsigned int length = 99;
    ASSERT_EQ(KivoAgEncodeString(0, row.text, row.length, 1, &wide, &length), 0) << row.text;
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(std::wstring(wide), row.expected);
    EXPECT_EQ(length, row.expected.size());
    KivoAgDeleteMem(wide);
  }

  // The pointer starts as a value that is not null to show that a refused call resets it. It must
  // never be read or released.
  wchar_t* wide = reinterpret_cast<wchar_t*>(0x1);
  EXPECT_NE(KivoAgEncodeString(0, nullptr, 4, 1, &wide, nullptr), 0);
  EXPECT_EQ(wide, nullptr);
  // A length of zero is refused, whereas an empty string with length 1 was accepted above.
  EXPECT_NE(KivoAgEncodeString(0, "QM1", 0, 1, &wide, nullptr), 0);
  EXPECT_NE(KivoAgEncodeString(0, "QM1", 4, 1, nullptr, nullptr), 0);
  kivoagfw::testing::FailCall("KivoAgEncodeString");
  EXPECT_NE(KivoAgEncodeString(0, "QM1", 4, 1, &wide, nullptr), 0);
  EXPECT_EQ(KivoAgEncodeString(0, "QM1", 4, 1, &wide, nullptr), 0);  // one failure only
  KivoAgDeleteMem(wide);
  // Releasing null must be harmless.
  KivoAgDeleteMem(nullptr);
}

TEST(FrameworkCallsTest, ArgumentListComesBackAsWideStringsInOrder) {
  // Only the null pointer ends the list; the empty string in second place is an ordinary value and
  // must keep its position.
  const char* values[] = {"INFO", "", "Grüße", "7.0", nullptr};
  wchar_t** list = nullptr;
  ASSERT_EQ(KivoAgGetEncodedArgList(0, values, 1, &list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(std::wstring(list[0]), L"INFO");
  EXPECT_EQ(std::wstring(list[1]), L"");
  EXPECT_EQ(std::wstring(list[2]), L"Grüße");
  EXPECT_EQ(std::wstring(list[3]), L"7.0");
  EXPECT_EQ(list[4], nullptr);
  KivoAgDelEncodedArgList(list);

  const char* empty[] = {nullptr};
  // An empty input still yields a list, holding just the closing null, and that list has to be
  // released too.
  ASSERT_EQ(KivoAgGetEncodedArgList(0, empty, 1, &list), 0);
  EXPECT_EQ(list[0], nullptr);
  KivoAgDelEncodedArgList(list);

  list = reinterpret_cast<wchar_t**>(0x1);
  EXPECT_NE(KivoAgGetEncodedArgList(0, nullptr, 1, &list), 0);
  EXPECT_EQ(list, nullptr);
  // With -1 the call keeps failing until ClearFaults(), so two attempts are refused; without a
  // count only one is.
  kivoagfw::testing::FailCall("KivoAgGetEncodedArgList", -1);
  EXPECT_NE(KivoAgGetEncodedArgList(0, values, 1, &list), 0);
  EXPECT_NE(KivoAgGetEncodedArgList(0, values, 1, &list), 0);
  kivoagfw::testing::ClearFaults();
  EXPECT_EQ(KivoAgGetEncodedArgList(0, values, 1, &list), 0);
  KivoAgDelEncodedArgList(list);
  KivoAgDelEncodedArgList(nullptr);
}

TEST(FrameworkCallsTest, CookiesAreKeptPerNameAcrossThreads) {
  kivoagfw::ForgetCookies();
  int first = 1;
  int second = 2;
  EXPECT_EQ(KivoAgGetCookie("mq1"), nullptr);
  KivoAgSetCookie("mq1", &first);
  KivoAgSetCookie("mq2", &second);
  EXPECT_EQ(KivoAgGetCookie("mq1"), &first);
  EXPECT_EQ(KivoAgGetCookie("mq2"), &second);
  KivoAgSetCookie("mq1", nullptr);
  EXPECT_EQ(KivoAgGetCookie("mq1"), nullptr);
  // Storing null removes the entry instead of keeping an empty one, so only mq2 is left.
  EXPECT_EQ(kivoagfw::CookieCount(), 1u);
  EXPECT_EQ(KivoAgGetCookie(nullptr), nullptr);
  KivoAgSetCookie(nullptr, &first);  // ignored

  // Each thread counts in its own resource's cookie; a thread sees only what it stored.
  const int kThreads = 8;
  const int kRounds = 500;
  // Sized once and never grown, so the addresses stored as cookies stay valid. Each thread writes
  // only its own element, and no lock is needed.
  std::vector<int> counters(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &counters] {
      const std::string name = "res" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        // The first round finds no cookie and stores the counter's address; the remaining 499
        // rounds fetch it back.
        int* counter = static_cast<int*>(KivoAgGetCookie(name.c_str()));
        if (counter == nullptr) {
          counter = &counters[t];
          KivoAgSetCookie(name.c_str(), counter);
        }
        ++*counter;
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(counters[t], kRounds);
    EXPECT_EQ(kivoagfw::Cookie("res" + std::to_string(t)), &counters[t]);
  }
  // The cookies point into the local vector and must be forgotten before it is destroyed.
  kivoagfw::ForgetCookies();
  EXPECT_EQ(kivoagfw::CookieCount(), 0u);
}

TEST(FrameworkCallsTest, EntryPointNamesRoundTrip) {
  for (kivoagfw::EntryPoint entryPoint : {kivoagfw::EntryPoint::Monitor, kivoagfw::EntryPoint::Online,
                                          kivoagfw::EntryPoint::Offline, kivoagfw::EntryPoint::Clean,
                                          kivoagfw::EntryPoint::Shutdown}) {
    EXPECT_EQ(kivoagfw::ParseEntryPoint(kivoagfw::EntryPointName(entryPoint)), entryPoint);
  }
  // The enumerator's spelling is not an accepted name; only what EntryPointName returns is parsed
  // back.
  EXPECT_FALSE(kivoagfw::ParseEntryPoint("Monitor").has_value());
  std::string error;
  EXPECT_EQ(kivoagfw::AgentLibrary::Load("/nonexistent/libagent.so", &error), nullptr);
  EXPECT_NE(error.find("/nonexistent/libagent.so"), std::string::npos);
}

// The host checks a library on a descriptor and loads it from there: what is loaded is the file
// the descriptor holds, whatever its path names by then (here: a file that is no library at all).
TEST(FrameworkCallsTest, ALibraryLoadedFromItsDescriptorIsTheFileOpenedWhateverItsPathNamesNow) {
  // mkdtemp writes the generated name over the X characters, so this has to be a writable array.
  char pattern[] = "/tmp/kivoagfw-load-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string directory = pattern;
  const std::string path = directory + "/libagent.so";
  std::filesystem::copy_file(STAND_IN_AGENT_PATH, path);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Removes only the name; the open descriptor keeps the copied library's contents. Writing to the
  // path without this step would overwrite the very file the descriptor holds.
  ASSERT_EQ(unlink(path.c_str()), 0);
  // The temporary stream is closed at the end of the statement, so the text is on disk before
  // Load() reads it.
  std::ofstream(path) << "not a library\n";

  std::string error;
  EXPECT_EQ(kivoagfw::AgentLibrary::Load(path, &error), nullptr);  // by path: the file there now
  std::unique_ptr<kivoagfw::AgentLibrary> loaded = kivoagfw::AgentLibrary::LoadFrom(fd, path, &error);
  close(fd);
  ASSERT_TRUE(loaded) << error;
  EXPECT_EQ(loaded->Path(), path);  // messages name the path it was asked for
  // Lets go of the library before its directory is removed.
  loaded.reset();
  std::filesystem::remove_all(directory);
}

}  // namespace
