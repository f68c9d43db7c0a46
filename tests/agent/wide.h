// The wide form of a narrow text in the agent's tests and fuzzers: made by the agent's own
// conversion (AnsiToWide), as its attributes are made from the values the framework hands over.
#pragma once

#include <string>

#include "winutil.h"

inline std::wstring Wide(const std::string& text) {
  std::wstring wide;
  AnsiToWide(text.c_str(), wide);
  return wide;
}
