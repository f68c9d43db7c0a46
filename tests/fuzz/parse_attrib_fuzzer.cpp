// Fuzzes the decoding of the framework's argument list into the attribute record: the input's
// first line is the resource name, every further line one value of the list.
#include "fuzz_support.h"
#include "webspheremqattrib.h"
#include "winplat/win32.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUpAgentTraces();
  std::vector<std::string> fields = fuzz::SplitFields(data, size, SIZE_MAX);
  // The framework's values are C strings: each one ends at its first NUL.
  for (std::string& field : fields) field = fuzz::UpToNul(field);

  std::vector<const char*> list;
  for (size_t i = 1; i < fields.size(); ++i) list.push_back(fields[i].c_str());
  list.push_back(nullptr);
  const size_t entries = fields.size() - 1;

  CWebsphereMQAttrib attrib;
  const int result = attrib.ParseAttrib(fields[0].c_str(), list.data());
  if (result != (entries < static_cast<size_t>(kArgListEntries) ? 1 : 0)) {
    fuzz::Fail("ParseAttrib succeeds exactly for lists of at least kArgListEntries entries");
  }
  if (result == 0) {
    attrib.PrintAttrib();
    // The narrow copies are the values as they came, whenever those are valid UTF-8: the resource
    // name from the first line, each text entry of the list from the line after its index.
    std::vector<std::pair<const std::string*, size_t>> texts = {{&attrib.ResourceNameA, 0}};
    for (int i = 0; i < kArgListEntries; ++i) {
      const CWebsphereMQAttrib::Field& field = CWebsphereMQAttrib::kFields[i];
      if (field.kind == CWebsphereMQAttrib::kText) texts.push_back({&(attrib.*field.narrow), static_cast<size_t>(i) + 1});
    }
    for (const auto& [narrow, field] : texts) {
      const std::string& value = fields[field];
      const bool valid = value.empty() || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, value.c_str(), -1,
                                                              nullptr, 0) > 0;
      if (valid && *narrow != value) {
        fuzz::Fail("a valid UTF-8 value does not come back unchanged as its narrow copy");
      }
    }
  }
  // A list of the wrong shape must be refused cleanly too: without a name, without a list.
  if (attrib.ParseAttrib(nullptr, list.data()) != 1 || attrib.ParseAttrib(fields[0].c_str(), nullptr) != 1) {
    fuzz::Fail("ParseAttrib accepts a missing name or list");
  }
  g_KLibLogger.DumpThreadLog();
  fuzz::EndInput();
  return 0;
}
