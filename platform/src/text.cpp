// Code-page conversions between wide text (UTF-32 wchar_t) and the narrow pages (all UTF-8 here),
// and the C runtime's wide string helpers with their Windows behaviour (folding only A to Z).
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <cwchar>

#include "errors.h"
#include "winplat/handles.h"
#include "winplat/text.h"

#include "utf8.h"

namespace winplat::text {

// One step of a UTF-8 decoder. Reads the sequence starting at `s` (never more than `available`
// bytes, and never past a byte that cannot continue the sequence, so a null-terminated string
// may be passed with SIZE_MAX). A malformed sequence yields U+FFFD for its maximal subpart, the
// longest prefix that could start a well-formed sequence, so that a stray byte swallows nothing
// that follows it. `consumed` is at least 1.
uint32_t DecodeUtf8(const unsigned char* s, size_t available, size_t& consumed, bool& valid) {
  const unsigned char lead = s[0];
  consumed = 1;
  valid = true;
  if (lead < 0x80) return lead;

  size_t trail = 0;
  uint32_t cp = 0;
  // Bounds of the first trail byte; they exclude overlong forms, surrogates and values above
  // U+10FFFF. Later trail bytes are always 80..BF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1;
    cp = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail = 2;
    cp = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail = 3;
    cp = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    valid = false;  // a trail byte, C0/C1 (always overlong) or F5..FF
    return 0xFFFD;
  }

  for (size_t i = 1; i <= trail; ++i) {
    if (i >= available) {
      valid = false;
      return 0xFFFD;
    }
    const unsigned char c = s[i];
    if (c < low || c > high) {
      valid = false;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3Fu);
    consumed = i + 1;
    low = 0x80;
    high = 0xBF;
  }
  return cp;
}

bool IsScalarValue(uint32_t cp) { return cp < 0xD800 || (cp >= 0xE000 && cp <= 0x10FFFF); }

// Encodes one code point; returns the byte count, or 0 for a surrogate or a value above U+10FFFF.
size_t EncodeUtf8(uint32_t cp, char out[4]) {
  if (!IsScalarValue(cp)) return 0;
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

}  // namespace winplat::text

namespace {

using winplat::text::DecodeUtf8;
using winplat::text::EncodeUtf8;
using winplat::Fail;

// Every narrow page we offer (the ANSI and OEM pages and UTF-8 itself) is UTF-8.
bool IsKnownPage(UINT codePage) { return codePage == CP_ACP || codePage == CP_OEMCP || codePage == CP_UTF8; }

// Do the two buffers share memory? Windows refuses a conversion in place.
bool Overlap(const void* a, size_t aBytes, const void* b, size_t bBytes) {
  const auto pa = reinterpret_cast<uintptr_t>(a);
  const auto pb = reinterpret_cast<uintptr_t>(b);
  return pa < pb + bBytes && pb < pa + aBytes;
}

wchar_t FoldLower(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + (L'a' - L'A')) : c; }

int CompareFolded(uint32_t a, uint32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

bool IsBlank(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

// The C runtime's answer for a comparison it could not make (a null argument).
constexpr int kCompareError = INT_MAX;

}  // namespace

extern "C" int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int multiByteCount,
                                          LPWSTR wide, int wideCount) {
  if (!IsKnownPage(codePage)) return Fail(ERROR_INVALID_PARAMETER, 0);
  // UTF-8 takes no flag but the strictness one; the ANSI page also accepts MB_PRECOMPOSED, which
  // changes nothing for text that is already composed as it stands.
  const DWORD allowed = codePage == CP_UTF8 ? MB_ERR_INVALID_CHARS : (MB_ERR_INVALID_CHARS | MB_PRECOMPOSED);
  if ((flags & ~allowed) != 0) return Fail(ERROR_INVALID_FLAGS, 0);
  if (multiByte == nullptr || multiByteCount == 0 || multiByteCount < -1 || wideCount < 0 ||
      (wideCount > 0 && wide == nullptr))
    return Fail(ERROR_INVALID_PARAMETER, 0);

  const size_t inBytes = multiByteCount == -1 ? std::strlen(multiByte) + 1 : static_cast<size_t>(multiByteCount);
  if (wideCount > 0 && Overlap(multiByte, inBytes, wide, static_cast<size_t>(wideCount) * sizeof(wchar_t)))
    return Fail(ERROR_INVALID_PARAMETER, 0);

  const bool strict = (flags & MB_ERR_INVALID_CHARS) != 0;
  const auto* in = reinterpret_cast<const unsigned char*>(multiByte);
  size_t written = 0;
  for (size_t pos = 0; pos < inBytes;) {
    size_t used = 0;
    bool valid = true;
    const uint32_t cp = DecodeUtf8(in + pos, inBytes - pos, used, valid);
    if (!valid && strict) return Fail(ERROR_NO_UNICODE_TRANSLATION, 0);
    if (wideCount > 0) {
      if (written >= static_cast<size_t>(wideCount)) return Fail(ERROR_INSUFFICIENT_BUFFER, 0);
      wide[written] = static_cast<wchar_t>(cp);
    }
    ++written;
    pos += used;
  }
  // Each character takes at least one input byte, so the count fits in an int.
  return static_cast<int>(written);
}

extern "C" int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideCount, LPSTR multiByte,
                                          int multiByteCount, LPCSTR defaultChar, LPBOOL usedDefaultChar) {
  if (!IsKnownPage(codePage)) return Fail(ERROR_INVALID_PARAMETER, 0);
  const bool utf8 = codePage == CP_UTF8;
  // Every character has a UTF-8 form, so best-fit mapping never applies; UTF-8 accepts only the
  // strictness flag, as on Windows.
  const DWORD allowed = utf8 ? WC_ERR_INVALID_CHARS : (WC_ERR_INVALID_CHARS | WC_NO_BEST_FIT_CHARS);
  if ((flags & ~allowed) != 0) return Fail(ERROR_INVALID_FLAGS, 0);
  // The UTF-8 page has no default character: it replaces with U+FFFD and refuses the arguments.
  if (utf8 && (defaultChar != nullptr || usedDefaultChar != nullptr)) return Fail(ERROR_INVALID_PARAMETER, 0);
  if (wide == nullptr || wideCount == 0 || wideCount < -1 || multiByteCount < 0 ||
      (multiByteCount > 0 && multiByte == nullptr))
    return Fail(ERROR_INVALID_PARAMETER, 0);

  const size_t inChars = wideCount == -1 ? std::wcslen(wide) + 1 : static_cast<size_t>(wideCount);
  if (multiByteCount > 0 &&
      Overlap(wide, inChars * sizeof(wchar_t), multiByte, static_cast<size_t>(multiByteCount)))
    return Fail(ERROR_INVALID_PARAMETER, 0);

  const bool strict = (flags & WC_ERR_INVALID_CHARS) != 0;
  if (usedDefaultChar != nullptr) *usedDefaultChar = FALSE;
  size_t written = 0;
  for (size_t i = 0; i < inChars; ++i) {
    char bytes[4];
    size_t n = EncodeUtf8(static_cast<uint32_t>(wide[i]), bytes);
    if (n == 0) {
      if (strict) return Fail(ERROR_NO_UNICODE_TRANSLATION, 0);
      if (utf8) {
        n = EncodeUtf8(0xFFFD, bytes);
      } else {
        bytes[0] = defaultChar != nullptr ? defaultChar[0] : '?';
        n = 1;
        if (usedDefaultChar != nullptr) *usedDefaultChar = TRUE;
      }
    }
    if (written + n > static_cast<size_t>(INT_MAX)) return Fail(ERROR_INSUFFICIENT_BUFFER, 0);
    if (multiByteCount > 0) {
      if (written + n > static_cast<size_t>(multiByteCount)) return Fail(ERROR_INSUFFICIENT_BUFFER, 0);
      std::memcpy(multiByte + written, bytes, n);
    }
    written += n;
  }
  return static_cast<int>(written);
}

extern "C" int _wtoi(const wchar_t* text) {
  if (text == nullptr) {
    errno = EINVAL;
    return 0;
  }
  while (IsBlank(*text)) ++text;
  bool negative = false;
  if (*text == L'+' || *text == L'-') {
    negative = *text == L'-';
    ++text;
  }
  // Accumulate the magnitude up to one past INT_MAX (the size of INT_MIN), then clamp.
  const uint64_t limit = negative ? static_cast<uint64_t>(INT_MAX) + 1 : static_cast<uint64_t>(INT_MAX);
  uint64_t value = 0;
  bool overflow = false;
  for (; *text >= L'0' && *text <= L'9'; ++text) {
    if (overflow) continue;
    value = value * 10 + static_cast<uint64_t>(*text - L'0');
    if (value > limit) overflow = true;
  }
  if (overflow) {
    errno = ERANGE;
    return negative ? INT_MIN : INT_MAX;
  }
  return negative ? static_cast<int>(-static_cast<int64_t>(value)) : static_cast<int>(value);
}

extern "C" int _wcsnicmp(const wchar_t* a, const wchar_t* b, size_t count) {
  if (count == 0) return 0;
  if (a == nullptr || b == nullptr) {
    errno = EINVAL;
    return kCompareError;
  }
  for (size_t i = 0; i < count; ++i) {
    const auto ca = static_cast<uint32_t>(FoldLower(a[i]));
    const auto cb = static_cast<uint32_t>(FoldLower(b[i]));
    if (ca != cb || ca == 0) return CompareFolded(ca, cb);
  }
  return 0;
}

extern "C" int _wcsicmp(const wchar_t* a, const wchar_t* b) { return _wcsnicmp(a, b, SIZE_MAX); }

extern "C" int _stricmp(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) {
    errno = EINVAL;
    return kCompareError;
  }
  for (size_t i = 0;; ++i) {
    auto ca = static_cast<unsigned char>(a[i]);
    auto cb = static_cast<unsigned char>(b[i]);
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca + ('a' - 'A'));
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb + ('a' - 'A'));
    if (ca != cb || ca == 0) return CompareFolded(ca, cb);
  }
}

extern "C" wchar_t* _wcslwr(wchar_t* text) {
  if (text == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  for (wchar_t* p = text; *p != 0; ++p) *p = FoldLower(*p);
  return text;
}

extern "C" wchar_t* _wcsupr(wchar_t* text) {
  if (text == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  for (wchar_t* p = text; *p != 0; ++p)
    if (*p >= L'a' && *p <= L'z') *p = static_cast<wchar_t>(*p - (L'a' - L'A'));
  return text;
}

namespace winplat::text {

std::string Narrow(const wchar_t* text, size_t length) {
  std::string out;
  out.reserve(length);
  char bytes[4];
  for (size_t i = 0; i < length; ++i) {
    size_t n = EncodeUtf8(static_cast<uint32_t>(text[i]), bytes);
    if (n == 0) n = EncodeUtf8(0xFFFD, bytes);  // no Unicode scalar: the replacement
    out.append(bytes, n);
  }
  return out;
}

std::wstring Widen(const char* text, size_t length) {
  std::wstring out;
  out.reserve(length);
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < length) {
    size_t used = 0;
    bool valid = true;
    out += static_cast<wchar_t>(DecodeUtf8(s + i, length - i, used, valid));
    i += used;
  }
  return out;
}

}  // namespace winplat::text
