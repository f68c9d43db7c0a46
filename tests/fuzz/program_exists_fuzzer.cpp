// Fuzzes the check that a monitor program's command line names an existing program. A leading
// '@' in the input stands for a scratch directory holding the programs "tool" and "my tool".
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fuzz_support.h"
#include "winutil.h"

namespace {

// The scratch directory, made once per process and removed at exit (its name is kept on the heap
// so that it outlives the other statics when the exit handler runs).
const std::string& ScratchDirectory() {
  static const std::string* directory = [] {
    namespace fs = std::filesystem;
    const fs::path path = fs::temp_directory_path() / ("kivo-fuzz-programs-" + std::to_string(getpid()));
    fs::create_directories(path);
    std::ofstream(path / "tool") << "#!/bin/true\n";
    std::ofstream(path / "my tool") << "#!/bin/true\n";
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(ScratchDirectory(), ignored);
    });
    return new std::string(path.string());
  }();
  return *directory;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUpAgentTraces();
  std::string narrow(reinterpret_cast<const char*>(data), size);
  narrow = fuzz::UpToNul(narrow);
  const size_t at = narrow.find('@');
  if (at <= 1) narrow.replace(at, 1, ScratchDirectory());
  std::wstring commandLine;
  AnsiToWide(narrow.c_str(), commandLine);

  const int result = CheckProgramExists(commandLine);
  if (result != 0 && result != 1) fuzz::Fail("CheckProgramExists answers neither 0 nor 1");
  if (commandLine.empty()) {
    if (result != 1) fuzz::Fail("an empty command line names a program");
    fuzz::EndInput();
    return 0;
  }
  if (commandLine[0] == L'"' && commandLine.find(L'"', 1) == std::wstring::npos && result != 1) {
    fuzz::Fail("an unclosed quote names a program");
  }
  // A quoted program that exists is found, whatever follows its closing quote.
  std::wstring scratch;
  AnsiToWide(ScratchDirectory().c_str(), scratch);
  if (CheckProgramExists(L"\"" + scratch + L"/my tool\"" + commandLine) != 0) {
    fuzz::Fail("an existing quoted program is not found");
  }
  fuzz::EndInput();
  return 0;
}
