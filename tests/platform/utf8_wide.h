// The wide form of a UTF-8 text in the platform's and the class library's tests: the system's own
// conversion, so the same text on Linux and under Wine.
#pragma once

#include <string>

#include "winplat/win32.h"

inline std::wstring Wide(const std::string& text) {
  std::wstring wide;
  int length = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0);
  wide.resize(static_cast<size_t>(length));
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}
