// Path and text helpers shared by the file, process and module services.
#include <errno.h>
#include <sys/stat.h>

#include <cwchar>

#include "paths.h"

namespace winplat::paths {
namespace {

bool IsScalar(uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

void Append(std::string& out, uint32_t c) {
  if (!IsScalar(c)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string Narrow(const wchar_t* text, size_t length) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) Append(out, static_cast<uint32_t>(text[i]));
  return out;
}

std::wstring Widen(const char* text, size_t length) {
  std::wstring out;
  out.reserve(length);
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < length) {
    unsigned char b = s[i];
    if (b < 0x80) {
      out += static_cast<wchar_t>(b);
      ++i;
      continue;
    }
    int extra = b >= 0xF5 ? -1 : b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC2 ? 1 : -1;
    if (extra < 0) {
      out += L'\xFFFD';
      ++i;
      continue;
    }
    uint32_t c = b & (0x3F >> extra);
    size_t j = 1;
    for (; j <= static_cast<size_t>(extra) && i + j < length; ++j) {
      unsigned char n = s[i + j];
      // The second byte's range excludes overlong forms and surrogates.
      unsigned char lo = 0x80, hi = 0xBF;
      if (j == 1) {
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
      }
      if (n < lo || n > hi) break;
      c = (c << 6) | (n & 0x3F);
    }
    if (j == static_cast<size_t>(extra) + 1) {
      out += static_cast<wchar_t>(c);
      i += j;
    } else {
      out += L'\xFFFD';  // one replacement for the maximal invalid subpart
      i += j;
    }
  }
  return out;
}

std::string Native(LPCWSTR path) {
  std::string native = Narrow(path, path ? std::wcslen(path) : 0);
  for (char& c : native)
    if (c == '\\') c = '/';
  return native;
}

DWORD ErrorFromErrno(int error, const std::string& nativePath) {
  switch (error) {
    case ENOENT: {
      // Windows tells a missing file from a missing directory on the way to it.
      size_t slash = nativePath.find_last_of('/');
      if (slash != std::string::npos && slash > 0) {
        struct stat st;
        std::string parent = nativePath.substr(0, slash);
        if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
      }
      return ERROR_FILE_NOT_FOUND;
    }
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG: return 206;  // ERROR_FILENAME_EXCED_RANGE
    case ELOOP: return 1921;        // ERROR_CANT_RESOLVE_FILENAME
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    default: return ERROR_GEN_FAILURE;
  }
}

}  // namespace winplat::paths
