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

#include "under_wine.h"
#ifdef _WIN32
#include "winplat/win32.h"
#else
#include "winplat/handles.h"
#include "winplat/text.h"
#endif

namespace {

// Formats into a roomy buffer; a failure shows up as "<-1>" so that it reads well in a table.
std::wstring Wide(const wchar_t* format, ...) {
  // Texts formatted here must stay below 256 characters: at exactly 256 the call returns the count
  // but writes no terminator, and the length check below needs one.
  wchar_t buffer[256];
  va_list args;
  va_start(args, format);
  const int n = _vsnwprintf(buffer, 256, format, args);
  va_end(args);
  // Tested before the casts below, since -1 turned into size_t would become an enormous length.
  if (n < 0) return L"<-1>";
  // Comparing the scanned length with the returned count proves both that a terminator was written
  // and that it sits right behind the text. Output with a zero character inside cannot pass here,
  // so such cases call the formatter directly.
  EXPECT_EQ(std::wcslen(buffer), static_cast<size_t>(n)) << "result and terminator disagree";
  return std::wstring(buffer, static_cast<size_t>(n));
}

// Byte version of Wide: the count, the 256 limit and the length check are all in bytes, so a
// two-byte UTF-8 character counts twice.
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

// Measures without a buffer through _vscwprintf. The result is passed on raw, so callers can tell
// -1 for a failure from 0 for an empty text.
int Needed(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = _vscwprintf(format, args);
  va_end(args);
  return n;
}

// Why a row's answer is not checked under Wine: the C runtime the Windows build uses there,
// msvcrt.dll, answers it otherwise than the documentation of the call.
const char kNoUtf8Locale[] =
    "msvcrt.dll has no UTF-8 locale: in its C locale a narrow byte is the character of that value and only "
    "those convert back, where the platform's locale is UTF-8, as a program's is after "
    "setlocale(LC_ALL, \".UTF8\") with the universal C runtime";
const char kHhIgnored[] = "msvcrt.dll ignores hh, which the documentation gives as the size of a char";
const char kZeroBesidePrecision[] =
    "msvcrt.dll pads with zeros where the documentation ignores 0 beside a precision of an integer";

// Leaves a row out under Wine for its reason, and says so in the test's output.
bool LeftOutUnderWine(const char* what, const char* reason) {
  if (reason == nullptr || !UnderWine()) return false;
  std::printf("left out under Wine: %s: %s\n", what, reason);
  return true;
}

// Leaves a row out of a Windows build when its answer is the platform's own (a choice where
// Windows has more to offer), and says so in the test's output.
bool LeftOutOnWindows(const char* what, const char* reason) {
#ifdef _WIN32
  if (reason != nullptr) {
    std::printf("left out on Windows: %s: %s\n", what, reason);
    return true;
  }
#endif
  return false;
}

// Appends a code point as wchar_t holds it: one unit where wchar_t has 32 bits, a surrogate pair
// beyond U+FFFF where it has 16 (Windows).
void AppendCodePoint(std::wstring& text, uint32_t cp) {
  if (sizeof(wchar_t) == 2 && cp > 0xFFFF) {
    cp -= 0x10000;
    text += static_cast<wchar_t>(0xD800 + (cp >> 10));
    text += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
  } else {
    text += static_cast<wchar_t>(cp);
  }
}

// A pointer as %p writes it: upper-case hexadecimal, as many digits as a pointer has nibbles.
template <typename Char>
std::basic_string<Char> PointerText(uintptr_t value) {
  std::basic_string<Char> text(2 * sizeof(void*), static_cast<Char>('0'));
  for (size_t i = text.size(); i-- > 0; value >>= 4) text[i] = static_cast<Char>("0123456789ABCDEF"[value & 0xF]);
  return text;
}

struct WideRow {
  const char* what;
  std::wstring got;
  std::wstring want;
  const char* wine = nullptr;  // why Wine's answer is not checked, if it is not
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
      {"I is pointer size", Wide(L"%Iu %Id", SIZE_MAX, static_cast<intptr_t>(-3)),
       sizeof(size_t) == 8 ? L"18446744073709551615 -3" : L"4294967295 -3"},
      {"h truncates to short", Wide(L"%hd %hu", 70000, -1), L"4464 65535"},
      {"hh truncates to char", Wide(L"%hhd %hhu", 200, 511), L"-56 255", kHhIgnored},
      {"z t j", Wide(L"%zu %td %jd", static_cast<size_t>(5), static_cast<ptrdiff_t>(-6), static_cast<intmax_t>(7)),
       L"5 -6 7"},
      {"p upper-case, pointer width", Wide(L"%p", reinterpret_cast<void*>(0xAB)), PointerText<wchar_t>(0xAB)},
      {"p with width and -", Wide(L"[%-18p]", reinterpret_cast<void*>(0xAB)),
       L"[" + PointerText<wchar_t>(0xAB) + std::wstring(18 - 2 * sizeof(void*), L' ') + L"]"},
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
      {"0 ignored with precision", Wide(L"[%08.3d]", 7), L"[     007]", kZeroBesidePrecision},
      {"0 with # hex", Wide(L"%#06x", 255), L"0x00ff"},
      {"star width and precision", Wide(L"[%*d][%-*d][%.*d]", 5, 42, 4, 1, 3, 9), L"[   42][1   ][009]"},
      {"negative star width is left", Wide(L"[%*d]", -5, 42), L"[42   ]"},
      {"negative star precision is none", Wide(L"[%.*d][%.*s]", -1, 5, -2, L"abc"), L"[5][abc]"},
      {"s is wide", Wide(L"%s", L"wide ü"), L"wide ü"},
      {"S is narrow UTF-8", Wide(L"%S", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC"), L"Grüße €", kNoUtf8Locale},
      // A character beyond the 16 bits of a Windows wchar_t is its surrogate pair there.
      {"S with a 4-byte sequence", Wide(L"[%S]", "\xF0\x9F\x98\x80"), L"[\U0001F600]", kNoUtf8Locale},
      {"S with malformed UTF-8", Wide(L"%S", "a\xC3(b\xFF"), L"a\uFFFD(b\uFFFD", kNoUtf8Locale},
      {"hs narrow, ls and ws wide", Wide(L"%hs%ls%ws", "a", L"b", L"c"), L"abc"},
      {"string width", Wide(L"[%6s][%-6s][%06s]", L"ab", L"ab", L"ab"), L"[    ab][ab    ][0000ab]"},
      {"string precision", Wide(L"[%.3s][%.3S][%.*s]", L"abcdef", "Gr\xC3\xBC\xC3\x9F" "e", 2, L"xyz"),
       L"[abc][Grü][xy]", kNoUtf8Locale},
      {"null texts", Wide(L"%s|%S|%.2s", static_cast<wchar_t*>(nullptr), static_cast<char*>(nullptr),
                          static_cast<wchar_t*>(nullptr)),
       L"(null)|(null)|(n"},
      {"c wide, C narrow", Wide(L"%c%c%C", L'A', L'\u20AC', 'b'), L"A\u20ACb"},
      {"hc and lc", Wide(L"%hc%lc", 'x', L'\u00E9'), L"x\u00E9"},
      {"char width", Wide(L"[%3c][%-3c]", L'x', L'y'), L"[  x][y  ]"},
      {"non-ASCII literal text", Wide(L"é→%d", 1), L"é→1"},
      {"invalid code unit in s passes through", Wide(L"%s", surrogate), std::wstring(surrogate)},
  };
  for (const auto& row : rows) {
    if (!LeftOutUnderWine(row.what, row.wine)) {
      EXPECT_EQ(row.got, row.want) << row.what;
    }
  }
}

struct NarrowRow {
  const char* what;
  std::string got;
  std::string want;
  const char* wine = nullptr;  // why Wine's answer is not checked, if it is not
};

TEST(NarrowFormat, DirectivesOfTheOtherWidth) {
  const wchar_t bad[] = {static_cast<wchar_t>(0xD800), L'a', static_cast<wchar_t>(0x110000), 0};
  const NarrowRow rows[] = {
      {"s is narrow", Narrow("%s", "Gr\xC3\xBC\xC3\x9F" "e"), "Gr\xC3\xBC\xC3\x9F" "e"},
      {"S is wide, encoded to UTF-8", Narrow("%S", L"Grüße €"), "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC", kNoUtf8Locale},
      {"S with a supplementary character", Narrow("[%S]", L"\U0001F600"), "[\xF0\x9F\x98\x80]", kNoUtf8Locale},
      {"S with invalid code points", Narrow("%S", bad), "?a?", kNoUtf8Locale},
      {"precision counts bytes, never splits a character", Narrow("[%.5S]", L"Grüße"), "[Gr\xC3\xBC]",
       kNoUtf8Locale},
      {"width counts bytes", Narrow("[%5S]", L"ü"), "[   \xC3\xBC]", kNoUtf8Locale},
      {"C is wide", Narrow("%c%C", 'x', L'\u20AC'), "x\xE2\x82\xAC", kNoUtf8Locale},
      {"null texts", Narrow("%s|%S", static_cast<char*>(nullptr), static_cast<wchar_t*>(nullptr)), "(null)|(null)"},
      {"integers share the core", Narrow("%I64d %.08X %#x %p", INT64_MIN, 0xAB, 16, reinterpret_cast<void*>(1)),
       "-9223372036854775808 000000AB 0x10 " + PointerText<char>(1)},
  };
  for (const auto& row : rows) {
    if (!LeftOutUnderWine(row.what, row.wine)) {
      EXPECT_EQ(row.got, row.want) << row.what;
    }
  }
}

TEST(Format, CharacterZeroIsWrittenAndCounted) {
  // Called directly because Wide would measure only 1 character up to the embedded zero, while the
  // correct result is 3.
  wchar_t wide[8];
  EXPECT_EQ(_snwprintf(wide, 8, L"a%cb", 0), 3);
  EXPECT_EQ(wide[0], L'a');
  EXPECT_EQ(wide[1], L'\0');
  EXPECT_EQ(wide[2], L'b');
}

// Windows' truncation rule: shorter than count gets a terminator; exactly count is returned as
// count without one; longer is -1. Characters beyond count are never touched.
TEST(Format, TruncationAtTheBufferEnd) {
  // One row drives both the wide and the narrow formatter, since the truncation rule is the same
  // for both. The formatted text is always the four characters "abcd"; only count changes.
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
    // Both arrays are larger than the largest count tested, so a write past count lands in a cell
    // that the checks below look at.
    wchar_t wide[8];
    char narrow[8];
    // The '#' fill makes untouched cells recognisable; without it a missing terminator or a stray
    // write could go unnoticed.
    std::fill(std::begin(wide), std::end(wide), L'#');
    std::fill(std::begin(narrow), std::end(narrow), '#');
    EXPECT_EQ(_snwprintf(wide, row.count, L"ab%s", L"cd"), row.result);
    EXPECT_EQ(_snprintf(narrow, row.count, "ab%s", "cd"), row.result);
    // The expected content holds no terminator, so n is the index of the first cell after the
    // text, which is where the terminator must or must not be.
    const size_t n = std::strlen(row.content);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(wide[i], static_cast<wchar_t>(row.content[i]));
      EXPECT_EQ(narrow[i], row.content[i]);
    }
    // With count 5 cell 4 holds the terminator. With count 4 the text fills the count exactly and
    // cell 4 must still be '#', although the call succeeded.
    EXPECT_EQ(wide[n], row.terminated ? L'\0' : L'#');
    EXPECT_EQ(narrow[n], row.terminated ? '\0' : '#');
    for (size_t i = n + 1; i < 8; ++i) {
      EXPECT_EQ(wide[i], L'#');
      EXPECT_EQ(narrow[i], '#');
    }
  }
}

TEST(Format, HugeWidthIsCountedNotStored) {
  if (UnderWine()) GTEST_SKIP() << "msvcrt.dll fails a width of two thousand million instead of counting it";
  wchar_t buffer[8];
  std::fill(std::begin(buffer), std::end(buffer), L'#');
  EXPECT_EQ(_snwprintf(buffer, 4, L"%2000000000d", 7), -1);
  EXPECT_EQ(std::wstring(buffer, 5), L"    #");
  EXPECT_EQ(Needed(L"%2000000000d", 7), 2000000000);
  EXPECT_EQ(Needed(L"%.2000000000d", 7), 2000000000);
  // Two of them no longer fit the int result.
  EXPECT_EQ(Needed(L"%2000000000d%2000000000d", 1, 2), -1);
}

// Microsoft (format specification syntax): %n is disabled by default, and a directive that is
// not one invokes the invalid-parameter handler; the call then fails with EINVAL. Floating point
// is the platform's own refusal: it offers no such conversions.
TEST(Format, InvalidDirectivesFailWithEinvalAndAnEmptyBuffer) {
  if (UnderWine()) {
    GTEST_SKIP() << "msvcrt.dll formats what the documentation refuses (%n, unknown directives, sizes without "
                    "a type), and Windows formats floating point";
  }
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

// Microsoft (_snprintf, _snwprintf): a null buffer with a count of zero returns the length the
// text needs; a null buffer with a count, or a null format, invokes the invalid-parameter handler
// and fails with EINVAL.
TEST(Format, NullBufferOrFormatFailsWithEinval) {
  errno = 0;
  EXPECT_EQ(_snwprintf(nullptr, 0, L"x%d", 42), 3);
  EXPECT_EQ(_snprintf(nullptr, 0, "x%s", "yz"), 3);
  EXPECT_EQ(errno, 0);

  wchar_t wide[4];
  char narrow[4];
  struct Row {
    const char* what;
    std::function<int()> call;
    const char* wine;  // why Wine's answer is not checked, if it is not
  };
  const char* const kRoomWithoutBuffer = "msvcrt.dll formats for a null buffer with a count as if the count were 0";
  const Row rows[] = {
      {"wide, null buffer with a count", [] { return _snwprintf(nullptr, 4, L"x"); }, kRoomWithoutBuffer},
      {"wide, null format", [&] { return _snwprintf(wide, 4, nullptr); }, nullptr},
      {"narrow, null buffer with a count", [] { return _snprintf(nullptr, 4, "x"); }, kRoomWithoutBuffer},
      {"narrow, null format", [&] { return _snprintf(narrow, 4, nullptr); }, nullptr},
      {"needed length of a null format", [] { return Needed(nullptr); }, nullptr},
  };
  for (const Row& row : rows) {
    if (LeftOutUnderWine(row.what, row.wine)) continue;
    errno = 0;
    EXPECT_EQ(row.call(), -1) << row.what;
    EXPECT_EQ(errno, EINVAL) << row.what;
  }
}

TEST(Format, NeededLengthMatchesTheFormattedText) {
  EXPECT_EQ(Needed(L"%s=%I64d", L"key", INT64_MIN), 24);
  // Two characters of seven bytes; the second is a surrogate pair where wchar_t has 16 bits.
  if (!LeftOutUnderWine("needed length of S", kNoUtf8Locale)) {
    EXPECT_EQ(Needed(L"%S", "\xE2\x82\xAC\xF0\x9F\x98\x80"), sizeof(wchar_t) == 2 ? 3 : 2);
  }
  EXPECT_EQ(Needed(L""), 0);
}

// ---- code-page conversions ----

std::wstring ToWide(const std::string& text, UINT page = CP_UTF8, DWORD flags = 0) {
  // First of two passes: a null output with size 0 asks for the required length. The input is
  // counted, so no terminator is included. An empty text passes a count of 0, which the conversion
  // refuses by returning 0, and the result is an empty string.
  const int n = MultiByteToWideChar(page, flags, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  // A failed conversion also gives 0 and therefore an empty string, so tests that care about the
  // error call the function themselves.
  if (n > 0) {
    EXPECT_EQ(MultiByteToWideChar(page, flags, text.data(), static_cast<int>(text.size()), out.data(), n), n);
  }
  return out;
}

// Counterpart of ToWide with the same two passes, measuring first and then filling a string of
// exactly that size. An empty text again yields an empty string.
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
  // The literal is split before the 'e' because a hex escape takes as many hex digits as follow,
  // and \x9F would swallow the letter. The 8 wide characters encode to 1+1+2+2+1+1+3+4 = 15 bytes.
  const std::string utf8 = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC\xF0\x9F\x98\x80";
  // All three pages must give the same bytes, so the ANSI and OEM pages are expected to behave as
  // UTF-8 for valid text.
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
      AppendCodePoint(text, std::uniform_int_distribution<uint32_t>(r.low, r.high)(random));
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
  // The fourth cell is spare: there is room for a terminator, so a '#' left there shows that none
  // was added.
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
  // How many U+FFFD replace a malformed sequence the documentation does not say; the platform
  // follows the Unicode standard's practice (one per maximal subpart), Wine groups these otherwise.
  const char* const kWineGroups = "Wine replaces this sequence with another number of U+FFFD";
  struct Row {
    const char* what;
    std::string in;
    std::wstring out;
    const char* wine = nullptr;  // why Wine's answer is not checked, if it is not
  };
  const Row rows[] = {
      {"mixed subparts", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       L"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
      {"overlong two-byte", "\xC0\xAF", L"\uFFFD\uFFFD"},
      {"overlong three-byte", "\xE0\x80\xAF", L"\uFFFD\uFFFD\uFFFD", kWineGroups},
      {"encoded surrogate", "\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD", kWineGroups},
      {"above U+10FFFF", "\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD", kWineGroups},
      {"F5 and above", "\xF5\xFF", L"\uFFFD\uFFFD"},
      {"cut at the end", "x\xE2\x82", L"x\uFFFD"},
      {"broken by ASCII", "\xE2\x82z", L"\uFFFDz"},
      {"lone trail byte", "\x80", L"\uFFFD"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (!LeftOutUnderWine(row.what, row.wine)) {
      EXPECT_EQ(ToWide(row.in), row.out);
    }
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

// The platform's ANSI page is UTF-8 and keeps the default character of a legacy page for what has
// no form. With UTF-8 as its ANSI page Wine converts CP_ACP as CP_UTF8 (U+FFFD) and ignores the
// default-character arguments, which the documentation gives for CP_UTF8 as refused.
const char kAnsiDefaultCharacter[] = "Wine's UTF-8 ANSI page writes U+FFFD and ignores the default character";

TEST(Conversion, InvalidCodePointsToNarrow) {
  // Lone surrogates; and where wchar_t has 32 bits, values beyond U+10FFFF (a 16-bit wchar_t holds none).
  std::vector<wchar_t> invalid = {static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0xDFFF)};
  if (sizeof(wchar_t) == 4) {
    invalid.push_back(static_cast<wchar_t>(0x110000));
    invalid.push_back(static_cast<wchar_t>(-1));
  }
  for (wchar_t bad : invalid) {
    SCOPED_TRACE(static_cast<uint32_t>(bad));
    const wchar_t text[] = {L'a', bad, L'b'};
    char out[8] = {};
    BOOL used = FALSE;

    if (!LeftOutUnderWine("ANSI page with a default character", kAnsiDefaultCharacter)) {
      EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, 3, out, 8, nullptr, &used), 3);
      EXPECT_EQ(std::string(out, 3), "a?b");
      EXPECT_EQ(used, TRUE);

      EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, 3, out, 8, "#", nullptr), 3);
      EXPECT_EQ(std::string(out, 3), "a#b");
    }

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
  // Microsoft (MultiByteToWideChar, WideCharToMultiByte): UTF-8 takes no flag but the strictness
  // one (ERROR_INVALID_FLAGS), and no default-character argument (ERROR_INVALID_PARAMETER).
  const char* const kWineAcceptsForUtf8 = "Wine accepts it for UTF-8";
  const char* const kOnlyMinusOne = "the documentation names -1 alone; Wine takes any negative count as -1";
  const char* const kPagesOfTheSystem = "the platform offers only UTF-8 pages; Windows has this one";
  struct Row {
    const char* what;
    std::function<int()> call;
    DWORD error;
    const char* wine = nullptr;     // why Wine's answer is not checked, if it is not
    const char* windows = nullptr;  // why it is the platform's own answer, if it is
  };
  const Row rows[] = {
      {"MB null input", [&] { return MultiByteToWideChar(CP_UTF8, 0, nullptr, -1, wide, 8); }, ERROR_INVALID_PARAMETER},
      {"MB empty count", [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", 0, wide, 8); }, ERROR_INVALID_PARAMETER},
      {"MB count below -1", [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", -2, wide, 8); }, ERROR_INVALID_PARAMETER,
       kOnlyMinusOne},
      {"MB negative output count", [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", -1, wide, -1); },
       ERROR_INVALID_PARAMETER},
      {"MB null output with a count", [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", -1, nullptr, 8); },
       ERROR_INVALID_PARAMETER},
      {"MB unknown page", [&] { return MultiByteToWideChar(1252, 0, "a", -1, wide, 8); }, ERROR_INVALID_PARAMETER,
       nullptr, kPagesOfTheSystem},
      {"MB flag UTF-8 refuses", [&] { return MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "a", -1, wide, 8); },
       ERROR_INVALID_FLAGS, kWineAcceptsForUtf8},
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
       ERROR_INVALID_PARAMETER, nullptr, kPagesOfTheSystem},
      {"WC UTF-8 with a default character",
       [&] { return WideCharToMultiByte(CP_UTF8, 0, L"a", -1, narrow, 8, "?", nullptr); }, ERROR_INVALID_PARAMETER,
       kWineAcceptsForUtf8},
      {"WC UTF-8 with the used flag",
       [&] { return WideCharToMultiByte(CP_UTF8, 0, L"a", -1, narrow, 8, nullptr, &used); }, ERROR_INVALID_PARAMETER,
       kWineAcceptsForUtf8},
      {"WC flag UTF-8 refuses",
       [&] { return WideCharToMultiByte(CP_UTF8, WC_NO_BEST_FIT_CHARS, L"a", -1, narrow, 8, nullptr, nullptr); },
       ERROR_INVALID_FLAGS, kWineAcceptsForUtf8},
      {"WC multi-byte character does not fit",
       [&] { return WideCharToMultiByte(CP_UTF8, 0, L"a\u20AC", 2, narrow, 3, nullptr, nullptr); },
       ERROR_INSUFFICIENT_BUFFER},
      {"WC terminator does not fit",
       [&] { return WideCharToMultiByte(CP_UTF8, 0, L"ab", -1, narrow, 2, nullptr, nullptr); },
       ERROR_INSUFFICIENT_BUFFER},
  };
  for (const auto& row : rows) {
    if (LeftOutOnWindows(row.what, row.windows) || LeftOutUnderWine(row.what, row.wine)) continue;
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
  };
  for (const auto& row : rows) EXPECT_EQ(_wtoi(row.text), row.value) << testing::Message() << row.text;
  // A digit of another script is not a digit for the platform. The documentation does not say;
  // Wine's C runtime reads it as its value.
  if (!LeftOutUnderWine("a digit of another script", "Wine's _wtoi reads the digits of other scripts")) {
    EXPECT_EQ(_wtoi(L"\u0663"), 0);
  }
  EXPECT_EQ(_wtoi(nullptr), 0);
}

// Comparison functions are checked only for the sign of their result, so the size is reduced to
// -1, 0 or 1: for -32 this is 0 - 1 = -1.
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
  // Bytes compare unsigned, as strcmp's do (the C standard); Wine's _stricmp compares them signed.
  if (!LeftOutUnderWine("bytes above 127", "Wine's _stricmp compares the bytes as signed chars")) {
    EXPECT_GT(_stricmp("\x80", "a"), 0);
  }
  EXPECT_EQ(_wcsnicmp(L"abcX", L"ABCy", 3), 0);
  EXPECT_LT(_wcsnicmp(L"abcX", L"ABCy", 4), 0);
  EXPECT_EQ(_wcsnicmp(L"ab", L"AB", 10), 0);
  EXPECT_EQ(_wcsnicmp(nullptr, nullptr, 0), 0);

  // Microsoft (_stricmp, _wcsicmp): a null argument invokes the invalid-parameter handler; the
  // call returns _NLSCMPERROR and sets errno to EINVAL. Wine's msvcrt.dll leaves errno.
  errno = 0;
  EXPECT_EQ(_wcsicmp(nullptr, L"a"), INT_MAX);
  if (!LeftOutUnderWine("errno of a null argument", "msvcrt.dll sets no errno")) {
    EXPECT_EQ(errno, EINVAL);
  }
  errno = 0;
  EXPECT_EQ(_stricmp("a", nullptr), INT_MAX);
  if (!LeftOutUnderWine("errno of a null argument", "msvcrt.dll sets no errno")) {
    EXPECT_EQ(errno, EINVAL);
  }
}

TEST(StringHelpers, LowerAndUpperInPlace) {
  // A writable array, because both functions change the text in place and return the same pointer.
  wchar_t text[] = L"Grüße ÄBC xyz [@]";
  EXPECT_EQ(_wcslwr(text), text);
  EXPECT_STREQ(text, L"grüße Äbc xyz [@]");
  EXPECT_EQ(_wcsupr(text), text);
  // Upper-casing starts from the lowered text. ASCII letters change both times, while ü, ß and Ä
  // keep the form they had at the start.
  EXPECT_STREQ(text, L"GRüßE ÄBC XYZ [@]");
  EXPECT_EQ(_wcslwr(nullptr), nullptr);
  EXPECT_EQ(_wcsupr(nullptr), nullptr);
}

}  // namespace
