// Tests of the text services: the Windows printf convention, the UTF-8 code-page conversions and
// the C runtime's wide string helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#ifdef _WIN32
#include "winplat/win32.h"
#else
#include "winplat/handles.h"
#include "winplat/text.h"
#endif

namespace {

// Formats into a roomy buffer; a failure shows up as "<-1>" so that it reads well in a table.
std::wstring Wide(const wchar_t* format, ...) {
  wchar_t buffer[256];
  va_list args;
  va_start(args, format);
  const int n = _vsnwprintf(buffer, 256, format, args);
  va_end(args);
  if (n < 0) return L"<-1>";
  EXPECT_EQ(std::wcslen(buffer), static_cast<size_t>(n)) << "result and terminator disagree";
  return std::wstring(buffer, static_cast<size_t>(n));
}

std::string Narrow(const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  const int n = _vsnprintf(buffer, 256, format, args);
  va_end(args);
  if (n < 0) return "<-1>";
  EXPECT_EQ(std::strlen(buffer), static_cast<size_t>(n)) << "result and terminator disagree";
  return std::string(buffer, static_cast<size_t>(n));
}

int Needed(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = _vscwprintf(format, args);
  va_end(args);
  return n;
}

struct WideRow {
  const char* what;
  std::wstring got;
  std::wstring want;
};

TEST(WideFormat, DirectivesFlagsAndPrefixes) {
  const wchar_t surrogate[] = {static_cast<wchar_t>(0xD800), L'x', 0};
  const WideRow rows[] = {
      {"d and i", Wide(L"%d|%i", -42, 7), L"-42|7"},
      {"u of the largest unsigned", Wide(L"%u", 4294967295u), L"4294967295"},
      {"x X o", Wide(L"%x %X %o", 0xbeef, 0xBEEF, 8), L"beef BEEF 10"},
      {"I64d of INT64_MIN", Wide(L"%I64d", INT64_MIN), L"-9223372036854775808"},
      {"I64u of UINT64_MAX", Wide(L"%I64u", UINT64_MAX), L"18446744073709551615"},
      {"I64X", Wide(L"%I64X", 0x123456789ABCDEF0ull), L"123456789ABCDEF0"},
      {"lld and llu", Wide(L"%lld %llu", INT64_MAX, 1ull << 63), L"9223372036854775807 9223372036854775808"},
      {"l is 32 bits", Wide(L"%ld %lu", static_cast<LONG>(-1), static_cast<DWORD>(0xFFFFFFFF)), L"-1 4294967295"},
      {"I32", Wide(L"%I32d %I32x", -1, 0xFFFFFFFFu), L"-1 ffffffff"},
      {"I is pointer size", Wide(L"%Iu %Id", SIZE_MAX, static_cast<intptr_t>(-3)), L"18446744073709551615 -3"},
      {"h truncates to short", Wide(L"%hd %hu", 70000, -1), L"4464 65535"},
      {"hh truncates to char", Wide(L"%hhd %hhu", 200, 511), L"-56 255"},
      {"z t j", Wide(L"%zu %td %jd", static_cast<size_t>(5), static_cast<ptrdiff_t>(-6), static_cast<intmax_t>(7)),
       L"5 -6 7"},
      {"p upper-case, pointer width", Wide(L"%p", reinterpret_cast<void*>(0xAB)), L"00000000000000AB"},
      {"p with width and -", Wide(L"[%-18p]", reinterpret_cast<void*>(0xAB)), L"[00000000000000AB  ]"},
      {"percent", Wide(L"100%% %d", 1), L"100% 1"},
      {"width right and left", Wide(L"[%5d][%-5d]", 42, 42), L"[   42][42   ]"},
      {"0 pads after the sign", Wide(L"%05d", -42), L"-0042"},
      {"- wins over 0", Wide(L"[%-05d]", 42), L"[42   ]"},
      {"+ and blank", Wide(L"%+d|% d|%+ d|% d", 5, 5, 5, -5), L"+5| 5|+5|-5"},
      {"+ ignored for unsigned", Wide(L"%+u", 5u), L"5"},
      {"# hex prefix only when non-zero", Wide(L"%#x %#X %#x", 255, 255, 0), L"0xff 0XFF 0"},
      {"# octal leading zero", Wide(L"%#o %#o %#.3o", 8, 0, 8), L"010 0 010"},
      {"precision is minimum digits", Wide(L"%.08X|%.3d|%.3d", 0xAB, 7, -7), L"000000AB|007|-007"},
      {"precision 0 of 0 prints no digits", Wide(L"[%.0d][%.0x]", 0, 0), L"[][]"},
      {"0 ignored with precision", Wide(L"[%08.3d]", 7), L"[     007]"},
      {"0 with # hex", Wide(L"%#06x", 255), L"0x00ff"},
      {"star width and precision", Wide(L"[%*d][%-*d][%.*d]", 5, 42, 4, 1, 3, 9), L"[   42][1   ][009]"},
      {"negative star width is left", Wide(L"[%*d]", -5, 42), L"[42   ]"},
      {"negative star precision is none", Wide(L"[%.*d][%.*s]", -1, 5, -2, L"abc"), L"[5][abc]"},
      {"s is wide", Wide(L"%s", L"wide ü"), L"wide ü"},
      {"S is narrow UTF-8", Wide(L"%S", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC"), L"Grüße €"},
      {"S with a 4-byte sequence", Wide(L"[%S]", "\xF0\x9F\x98\x80"), L"[\U0001F600]"},
      {"S with malformed UTF-8", Wide(L"%S", "a\xC3(b\xFF"), L"a\uFFFD(b\uFFFD"},
      {"hs narrow, ls and ws wide", Wide(L"%hs%ls%ws", "a", L"b", L"c"), L"abc"},
      {"string width", Wide(L"[%6s][%-6s][%06s]", L"ab", L"ab", L"ab"), L"[    ab][ab    ][0000ab]"},
      {"string precision", Wide(L"[%.3s][%.3S][%.*s]", L"abcdef", "Gr\xC3\xBC\xC3\x9F" "e", 2, L"xyz"),
       L"[abc][Grü][xy]"},
      {"null texts", Wide(L"%s|%S|%.2s", static_cast<wchar_t*>(nullptr), static_cast<char*>(nullptr),
                          static_cast<wchar_t*>(nullptr)),
       L"(null)|(null)|(n"},
      {"c wide, C narrow", Wide(L"%c%c%C", L'A', L'\u20AC', 'b'), L"A\u20ACb"},
      {"hc and lc", Wide(L"%hc%lc", 'x', L'\u00E9'), L"x\u00E9"},
      {"char width", Wide(L"[%3c][%-3c]", L'x', L'y'), L"[  x][y  ]"},
      {"non-ASCII literal text", Wide(L"é→%d", 1), L"é→1"},
      {"invalid code unit in s passes through", Wide(L"%s", surrogate), std::wstring(surrogate)},
  };
  for (const auto& row : rows) EXPECT_EQ(row.got, row.want) << row.what;
}

struct NarrowRow {
  const char* what;
  std::string got;
  std::string want;
};

TEST(NarrowFormat, DirectivesOfTheOtherWidth) {
  const wchar_t bad[] = {static_cast<wchar_t>(0xD800), L'a', static_cast<wchar_t>(0x110000), 0};
  const NarrowRow rows[] = {
      {"s is narrow", Narrow("%s", "Gr\xC3\xBC\xC3\x9F" "e"), "Gr\xC3\xBC\xC3\x9F" "e"},
      {"S is wide, encoded to UTF-8", Narrow("%S", L"Grüße €"), "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC"},
      {"S with a supplementary character", Narrow("[%S]", L"\U0001F600"), "[\xF0\x9F\x98\x80]"},
      {"S with invalid code points", Narrow("%S", bad), "?a?"},
      {"precision counts bytes, never splits a character", Narrow("[%.5S]", L"Grüße"), "[Gr\xC3\xBC]"},
      {"width counts bytes", Narrow("[%5S]", L"ü"), "[   \xC3\xBC]"},
      {"C is wide", Narrow("%c%C", 'x', L'\u20AC'), "x\xE2\x82\xAC"},
      {"null texts", Narrow("%s|%S", static_cast<char*>(nullptr), static_cast<wchar_t*>(nullptr)), "(null)|(null)"},
      {"integers share the core", Narrow("%I64d %.08X %#x %p", INT64_MIN, 0xAB, 16, reinterpret_cast<void*>(1)),
       "-9223372036854775808 000000AB 0x10 0000000000000001"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.got, row.want) << row.what;
}

TEST(Format, CharacterZeroIsWrittenAndCounted) {
  wchar_t wide[8];
  EXPECT_EQ(_snwprintf(wide, 8, L"a%cb", 0), 3);
  EXPECT_EQ(wide[0], L'a');
  EXPECT_EQ(wide[1], L'\0');
  EXPECT_EQ(wide[2], L'b');
}

// Windows' truncation rule: shorter than count gets a terminator; exactly count is returned as
// count without one; longer is -1. Characters beyond count are never touched.
TEST(Format, TruncationAtTheBufferEnd) {
  struct Row {
    size_t count;
    int result;
    const char* content;  // what the buffer holds; the rest keeps its '#' fill
    bool terminated;
  };
  const Row rows[] = {
      {5, 4, "abcd", true},
      {4, 4, "abcd", false},
      {3, -1, "abc", false},
      {1, -1, "a", false},
      {0, -1, "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.count);
    wchar_t wide[8];
    char narrow[8];
    std::fill(std::begin(wide), std::end(wide), L'#');
    std::fill(std::begin(narrow), std::end(narrow), '#');
    EXPECT_EQ(_snwprintf(wide, row.count, L"ab%s", L"cd"), row.result);
    EXPECT_EQ(_snprintf(narrow, row.count, "ab%s", "cd"), row.result);
    const size_t n = std::strlen(row.content);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(wide[i], static_cast<wchar_t>(row.content[i]));
      EXPECT_EQ(narrow[i], row.content[i]);
    }
    EXPECT_EQ(wide[n], row.terminated ? L'\0' : L'#');
    EXPECT_EQ(narrow[n], row.terminated ? '\0' : '#');
    for (size_t i = n + 1; i < 8; ++i) {
      EXPECT_EQ(wide[i], L'#');
      EXPECT_EQ(narrow[i], '#');
    }
  }
}

TEST(Format, HugeWidthIsCountedNotStored) {
  wchar_t buffer[8];
  std::fill(std::begin(buffer), std::end(buffer), L'#');
  EXPECT_EQ(_snwprintf(buffer, 4, L"%2000000000d", 7), -1);
  EXPECT_EQ(std::wstring(buffer, 5), L"    #");
  EXPECT_EQ(Needed(L"%2000000000d", 7), 2000000000);
  EXPECT_EQ(Needed(L"%.2000000000d", 7), 2000000000);
  // Two of them no longer fit the int result.
  EXPECT_EQ(Needed(L"%2000000000d%2000000000d", 1, 2), -1);
}

TEST(Format, InvalidDirectivesFailWithEinvalAndAnEmptyBuffer) {
  const wchar_t* const formats[] = {
      L"%n",  L"%f",   L"%e",    L"%g",   L"abc%",  L"abc%-", L"%q",
      L"%I64s", L"%hp", L"%wd", L"%hhs", L"%3000000000d", L"%.3000000000d", L"%I6d",
  };
  for (const wchar_t* format : formats) {
    SCOPED_TRACE(testing::Message() << format);
    int sink = 0;
    wchar_t buffer[16];
    std::fill(std::begin(buffer), std::end(buffer), L'#');
    errno = 0;
    EXPECT_EQ(_snwprintf(buffer, 16, format, &sink), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(buffer[0], L'\0');
    EXPECT_EQ(sink, 0);
    errno = 0;
    EXPECT_EQ(Needed(format, &sink), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  char narrow[8] = "#######";
  errno = 0;
  EXPECT_EQ(_snprintf(narrow, 8, "ok %n", nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(narrow[0], '\0');
}

TEST(Format, NullBufferOrFormatFailsWithEinval) {
  wchar_t wide[4];
  char narrow[4];
  const std::function<int()> calls[] = {
      [] { return _snwprintf(nullptr, 0, L"x"); },
      [] { return _snwprintf(nullptr, 4, L"x"); },
      [&] { return _snwprintf(wide, 4, nullptr); },
      [] { return _snprintf(nullptr, 4, "x"); },
      [&] { return _snprintf(narrow, 4, nullptr); },
      [] { return Needed(nullptr); },
  };
  for (size_t i = 0; i < std::size(calls); ++i) {
    errno = 0;
    EXPECT_EQ(calls[i](), -1) << "call " << i;
    EXPECT_EQ(errno, EINVAL) << "call " << i;
  }
}

TEST(Format, NeededLengthMatchesTheFormattedText) {
  EXPECT_EQ(Needed(L"%s=%I64d", L"key", INT64_MIN), 24);
  EXPECT_EQ(Needed(L"%S", "\xE2\x82\xAC\xF0\x9F\x98\x80"), 2);  // two characters, seven bytes
  EXPECT_EQ(Needed(L""), 0);
}

// ---- code-page conversions ----

std::wstring ToWide(const std::string& text, UINT page = CP_UTF8, DWORD flags = 0) {
  const int n = MultiByteToWideChar(page, flags, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  if (n > 0) {
    EXPECT_EQ(MultiByteToWideChar(page, flags, text.data(), static_cast<int>(text.size()), out.data(), n), n);
  }
  return out;
}

std::string ToNarrow(const std::wstring& text, UINT page = CP_UTF8) {
  const int n = WideCharToMultiByte(page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  if (n > 0) {
    EXPECT_EQ(
        WideCharToMultiByte(page, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr), n);
  }
  return out;
}

TEST(Conversion, KnownTextInBothDirections) {
  const std::wstring wide = L"Grüße €\U0001F600";
  const std::string utf8 = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC\xF0\x9F\x98\x80";
  for (UINT page : {CP_ACP, CP_OEMCP, CP_UTF8}) {
    SCOPED_TRACE(page);
    EXPECT_EQ(ToNarrow(wide, page), utf8);
    EXPECT_EQ(ToWide(utf8, page), wide);
  }
}

TEST(Conversion, RandomCodePointsRoundTrip) {
  struct Range {
    uint32_t low, high;
    size_t bytes;
  };
  const Range ranges[] = {{0x01, 0x7F, 1}, {0x80, 0x7FF, 2}, {0x800, 0xD7FF, 3}, {0xE000, 0xFFFF, 3},
                          {0x10000, 0x10FFFF, 4}};
  std::mt19937 random(20240611);
  for (int round = 0; round < 300; ++round) {
    std::wstring text;
    size_t bytes = 0;
    const size_t length = random() % 40;
    for (size_t i = 0; i < length; ++i) {
      const Range& r = ranges[random() % std::size(ranges)];
      text += static_cast<wchar_t>(std::uniform_int_distribution<uint32_t>(r.low, r.high)(random));
      bytes += r.bytes;
    }
    // Null-terminated form: the terminator is converted and counted.
    const int needed =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    ASSERT_EQ(needed, static_cast<int>(bytes + 1));
    std::string utf8(bytes + 1, '#');
    ASSERT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.c_str(), -1, utf8.data(), needed, nullptr,
                                  nullptr),
              needed);
    ASSERT_EQ(utf8.back(), '\0');
    std::vector<wchar_t> back(text.size() + 1, L'#');
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.c_str(), -1, back.data(),
                                  static_cast<int>(back.size())),
              static_cast<int>(text.size() + 1));
    ASSERT_EQ(std::wstring(back.data()), text);
  }
}

TEST(Conversion, CountedInputConvertsNoTerminator) {
  wchar_t wide[4] = {L'#', L'#', L'#', L'#'};
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 3, wide, 4), 3);
  EXPECT_EQ(std::wstring(wide, 4), L"abc#");
  char narrow[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"abc", 3, narrow, 4, nullptr, nullptr), 3);
  EXPECT_EQ(std::string(narrow, 4), "abc#");
}

// Each malformed sequence becomes one U+FFFD per maximal subpart, and the byte that broke a
// sequence starts the next one.
TEST(Conversion, MalformedUtf8BecomesReplacementCharacters) {
  struct Row {
    const char* what;
    std::string in;
    std::wstring out;
  };
  const Row rows[] = {
      {"mixed subparts", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       L"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
      {"overlong two-byte", "\xC0\xAF", L"\uFFFD\uFFFD"},
      {"overlong three-byte", "\xE0\x80\xAF", L"\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"F5 and above", "\xF5\xFF", L"\uFFFD\uFFFD"},
      {"cut at the end", "x\xE2\x82", L"x\uFFFD"},
      {"broken by ASCII", "\xE2\x82z", L"\uFFFDz"},
      {"lone trail byte", "\x80", L"\uFFFD"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(ToWide(row.in), row.out);
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, row.in.data(), static_cast<int>(row.in.size()),
                                  nullptr, 0),
              0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
  }
  // A sequence cut by the terminator: the terminator is still converted.
  wchar_t wide[4];
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xE2\x82", -1, wide, 4), 2);
  EXPECT_EQ(wide[0], L'\uFFFD');
  EXPECT_EQ(wide[1], L'\0');
}

TEST(Conversion, InvalidCodePointsToNarrow) {
  const wchar_t invalid[] = {static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0xDFFF),
                             static_cast<wchar_t>(0x110000), static_cast<wchar_t>(-1)};
  for (wchar_t bad : invalid) {
    SCOPED_TRACE(static_cast<uint32_t>(bad));
    const wchar_t text[] = {L'a', bad, L'b'};
    char out[8] = {};
    BOOL used = FALSE;

    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, 3, out, 8, nullptr, &used), 3);
    EXPECT_EQ(std::string(out, 3), "a?b");
    EXPECT_EQ(used, TRUE);

    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, 3, out, 8, "#", nullptr), 3);
    EXPECT_EQ(std::string(out, 3), "a#b");

    // The UTF-8 page has no default character; it writes U+FFFD.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, 3, out, 8, nullptr, nullptr), 5);
    EXPECT_EQ(std::string(out, 5), "a\xEF\xBF\xBD" "b");

    for (UINT page : {CP_ACP, CP_UTF8}) {
      SetLastError(0);
      EXPECT_EQ(WideCharToMultiByte(page, WC_ERR_INVALID_CHARS, text, 3, out, 8, nullptr, nullptr), 0);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    }
  }
  BOOL used = TRUE;
  char out[4];
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, L"ok", -1, out, 4, nullptr, &used), 3);
  EXPECT_EQ(used, FALSE);
}

TEST(Conversion, BadArgumentsAndSmallBuffers) {
  wchar_t wide[8];
  char narrow[8];
  BOOL used = FALSE;
  struct Row {
    const char* what;
    std::function<int()> call;
    DWORD error;
  };
  const Row rows[] = {
      {"MB null input", [&] { return MultiByteToWideChar(CP_UTF8, 0, nullptr, -1, wide, 8); }, ERROR_INVALID_PARAMETER},
      {"MB empty count", [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", 0, wide, 8); }, ERROR_INVALID_PARAMETER},
      {"MB count below -1", [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", -2, wide, 8); }, ERROR_INVALID_PARAMETER},
      {"MB negative output count", [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", -1, wide, -1); },
       ERROR_INVALID_PARAMETER},
      {"MB null output with a count", [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", -1, nullptr, 8); },
       ERROR_INVALID_PARAMETER},
      {"MB unknown page", [&] { return MultiByteToWideChar(1252, 0, "a", -1, wide, 8); }, ERROR_INVALID_PARAMETER},
      {"MB flag UTF-8 refuses", [&] { return MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "a", -1, wide, 8); },
       ERROR_INVALID_FLAGS},
      {"MB unknown flag", [&] { return MultiByteToWideChar(CP_ACP, 0x100, "a", -1, wide, 8); }, ERROR_INVALID_FLAGS},
      {"MB buffer one short", [&] { return MultiByteToWideChar(CP_UTF8, 0, "abc", -1, wide, 3); },
       ERROR_INSUFFICIENT_BUFFER},
      {"WC null input", [&] { return WideCharToMultiByte(CP_UTF8, 0, nullptr, -1, narrow, 8, nullptr, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"WC empty count", [&] { return WideCharToMultiByte(CP_UTF8, 0, L"a", 0, narrow, 8, nullptr, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"WC negative output count",
       [&] { return WideCharToMultiByte(CP_UTF8, 0, L"a", -1, narrow, -3, nullptr, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"WC null output with a count",
       [&] { return WideCharToMultiByte(CP_UTF8, 0, L"a", -1, nullptr, 8, nullptr, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"WC unknown page", [&] { return WideCharToMultiByte(437, 0, L"a", -1, narrow, 8, nullptr, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"WC UTF-8 with a default character",
       [&] { return WideCharToMultiByte(CP_UTF8, 0, L"a", -1, narrow, 8, "?", nullptr); }, ERROR_INVALID_PARAMETER},
      {"WC UTF-8 with the used flag",
       [&] { return WideCharToMultiByte(CP_UTF8, 0, L"a", -1, narrow, 8, nullptr, &used); }, ERROR_INVALID_PARAMETER},
      {"WC flag UTF-8 refuses",
       [&] { return WideCharToMultiByte(CP_UTF8, WC_NO_BEST_FIT_CHARS, L"a", -1, narrow, 8, nullptr, nullptr); },
       ERROR_INVALID_FLAGS},
      {"WC multi-byte character does not fit",
       [&] { return WideCharToMultiByte(CP_UTF8, 0, L"a\u20AC", 2, narrow, 3, nullptr, nullptr); },
       ERROR_INSUFFICIENT_BUFFER},
      {"WC terminator does not fit",
       [&] { return WideCharToMultiByte(CP_UTF8, 0, L"ab", -1, narrow, 2, nullptr, nullptr); },
       ERROR_INSUFFICIENT_BUFFER},
  };
  for (const auto& row : rows) {
    SetLastError(0);
    EXPECT_EQ(row.call(), 0) << row.what;
    EXPECT_EQ(GetLastError(), row.error) << row.what;
  }
}

// ---- C runtime string helpers ----

TEST(StringHelpers, Wtoi) {
  struct Row {
    const wchar_t* text;
    int value;
  };
  const Row rows[] = {
      {L"42", 42},
      {L" \t\r\n-17xyz", -17},
      {L"+8", 8},
      {L"", 0},
      {L"abc", 0},
      {L"- 5", 0},
      {L"12 34", 12},
      {L"007", 7},
      {L"2147483647", INT_MAX},
      {L"-2147483648", INT_MIN},
      {L"2147483648", INT_MAX},
      {L"-99999999999999999999", INT_MIN},
      {L"\u0663", 0},  // a digit of another script is not a digit here
  };
  for (const auto& row : rows) EXPECT_EQ(_wtoi(row.text), row.value) << testing::Message() << row.text;
  EXPECT_EQ(_wtoi(nullptr), 0);
}

int Sign(int v) { return (v > 0) - (v < 0); }

TEST(StringHelpers, CaseInsensitiveComparisonFoldsOnlyAsciiLetters) {
  struct Row {
    const char* a;
    const char* b;
    int sign;
  };
  // Narrow and wide rows alike; the wide side is the ASCII widening or the UTF-8 decoding.
  const Row rows[] = {
      {"abc", "ABC", 0},
      {"Abc", "abD", -1},
      {"b", "A", 1},
      {"ab", "ABC", -1},
      {"[", "A", -1},  // compared as lower case: '[' < 'a'
      {"_", "a", -1},
      {"\xC3\x84", "\xC3\xA4", -1},  // Ä and ä are not folded
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.a << " vs " << row.b);
    EXPECT_EQ(Sign(_stricmp(row.a, row.b)), row.sign);
    EXPECT_EQ(Sign(_wcsicmp(ToWide(row.a).c_str(), ToWide(row.b).c_str())), row.sign);
  }
  EXPECT_GT(_stricmp("\x80", "a"), 0);  // bytes compare unsigned
  EXPECT_EQ(_wcsnicmp(L"abcX", L"ABCy", 3), 0);
  EXPECT_LT(_wcsnicmp(L"abcX", L"ABCy", 4), 0);
  EXPECT_EQ(_wcsnicmp(L"ab", L"AB", 10), 0);
  EXPECT_EQ(_wcsnicmp(nullptr, nullptr, 0), 0);

  errno = 0;
  EXPECT_EQ(_wcsicmp(nullptr, L"a"), INT_MAX);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(_stricmp("a", nullptr), INT_MAX);
  EXPECT_EQ(errno, EINVAL);
}

TEST(StringHelpers, LowerAndUpperInPlace) {
  wchar_t text[] = L"Grüße ÄBC xyz [@]";
  EXPECT_EQ(_wcslwr(text), text);
  EXPECT_STREQ(text, L"grüße Äbc xyz [@]");
  EXPECT_EQ(_wcsupr(text), text);
  EXPECT_STREQ(text, L"GRüßE ÄBC XYZ [@]");
  EXPECT_EQ(_wcslwr(nullptr), nullptr);
  EXPECT_EQ(_wcsupr(nullptr), nullptr);
}

}  // namespace
