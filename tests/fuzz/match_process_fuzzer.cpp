// Fuzzes the identification of a queue manager's processes over arbitrary command lines: the
// input's lines are Home, the queue manager, the program name, then the command line (the rest).
#include "fuzz_support.h"
#include "webspheremqattrib.h"
#include "../agent/wide.h"
#include "webspheremqutil.h"
#include "winutil.h"

namespace {

std::wstring Upper(std::wstring text) {
  if (!text.empty()) _wcsupr(&text[0]);
  return text;
}

// The text with the case of A-Z and a-z swapped.
std::wstring Swapped(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    else if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return text;
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUpAgentTraces();
  std::vector<std::string> fields = fuzz::SplitFields(data, size, 4);
  fields.resize(4);
  // Attributes reach the agent as C strings; the command line is a C string of the process table.
  CWebsphereMQAttrib attrib;
  attrib.Home = Wide(fields[0]);
  attrib.QueueManager = Wide(fields[1]);
  WideToAnsi(attrib.Home.c_str(), attrib.HomeA);
  WideToAnsi(attrib.QueueManager.c_str(), attrib.QueueManagerA);
  const std::wstring program = Wide(fields[2]);
  const std::wstring commandLine = Wide(fields[3]);

  unsigned char matched = 2;
  if (MatchWebsphereMQProcess(commandLine.c_str(), attrib, program.c_str(), matched) != 0 || matched > 1) {
    fuzz::Fail("MatchWebsphereMQProcess fails or leaves its answer unset");
  }
  // A match needs the program's name in the command line.
  if (matched == 1 && commandLine.find(program) == std::wstring::npos) {
    fuzz::Fail("a command line without the program's name matches");
  }

  // The program of this installation run for this queue manager is always found, whatever Home
  // holds, as long as the queue manager's name cannot be mistaken for another argument.
  const bool plainName = !attrib.QueueManager.empty() && attrib.QueueManager.find(L' ') == std::wstring::npos &&
                         attrib.QueueManager[0] != L'-' &&
                         program.find(L' ') == std::wstring::npos;
  if (plainName) {
    const std::wstring own = attrib.Home + L"\\bin\\" + program + L" -m" + attrib.QueueManager;
    if (MatchWebsphereMQProcess(own.c_str(), attrib, program.c_str(), matched) != 0 || matched != 1) {
      fuzz::Fail("the queue manager's own process does not match");
    }
    // Queue-manager names are case-sensitive: the same name in another case is another one.
    const std::wstring swapped = Swapped(attrib.QueueManager);
    if (swapped != attrib.QueueManager) {
      const std::wstring other = attrib.Home + L"\\bin\\" + program + L" -m" + swapped;
      if (MatchWebsphereMQProcess(other.c_str(), attrib, program.c_str(), matched) != 0 || matched != 0) {
        fuzz::Fail("another queue manager whose name differs in case matches");
      }
    }
    // An installation whose path merely begins with Home is another installation.
    if (!attrib.Home.empty() && !IsSeparator(attrib.Home.back())) {
      const std::wstring sibling = attrib.Home + L"2\\bin\\" + program + L" -m" + attrib.QueueManager;
      if (MatchWebsphereMQProcess(sibling.c_str(), attrib, program.c_str(), matched) != 0 || matched != 0) {
        fuzz::Fail("a process of an installation whose path begins with Home matches");
      }
    }
  }

  // Home is compared exactly, with its case (the file system tells /x/mq from /x/MQ), as a
  // directory that the executable's path continues with a separator.
  const std::wstring upperHome = Upper(attrib.Home);
  if (upperHome != attrib.Home && !attrib.Home.empty() &&
      CheckBEAExeName((upperHome + L"/" + commandLine).c_str(), attrib) != 1) {
    fuzz::Fail("a path under Home spelt in another case is reported under it");
  }
  if (CheckBEAExeName((attrib.Home + L"/" + commandLine).c_str(), attrib) != 0) {
    fuzz::Fail("a path under Home is reported outside it");
  }
  if (!attrib.Home.empty() && !IsSeparator(attrib.Home.back()) &&
      CheckBEAExeName((attrib.Home + L"2/" + commandLine).c_str(), attrib) != 1) {
    fuzz::Fail("a path that merely begins with Home is reported under it");
  }
  if (CheckBEAExeName(nullptr, attrib) != 1) {
    fuzz::Fail("CheckBEAExeName accepts a missing path");
  }
  fuzz::EndInput();
  return 0;
}
